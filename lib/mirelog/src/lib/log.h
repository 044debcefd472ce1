// mirelog: a small logging library. Every entry goes through LogWrite, which
// filters it, formats one line with a fixed header, hands it to every
// registered sink and ends the process after a critical entry.
#ifndef MIRELOG_LOG_H
#define MIRELOG_LOG_H

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

typedef uint64_t u64;

typedef int LogLevel;
enum : int {
    LogLevel_CRITICAL = 0,
    LogLevel_ERROR = 1,
    LogLevel_WARNING = 2,
    LogLevel_DEBUG = 3,
    LogLevel_INFO = 4,
    LogLevel_DEVEL = 5
};

typedef void (*LogCriticalCallback)(const std::string& message, const std::string& channel, u64 id,
                                    const std::string& timestamp, const std::string& line);

class LogBase;
typedef std::list<LogBase*> LogSinkList;

// The registered sinks, in registration order.
extern LogSinkList g_logSinks;

// Abstract sink. A sink is registered in g_logSinks for exactly as long as it
// lives; the library neither owns nor deletes sinks.
class LogBase {
public:
    LogBase();
    virtual ~LogBase();
    virtual void Flush() = 0;
    virtual void OnBroadcast(u64 value) = 0;
    virtual void WriteEntry(const std::string& message, int level, const std::string& channel, u64 id,
                            const std::string& timestamp, const std::string& line) = 0;
    virtual void OnOptionalBroadcast(u64 value);

    LogBase(const LogBase&) = delete;
    LogBase& operator=(const LogBase&) = delete;

protected:
    LogSinkList::iterator m_sinkNode;
};

// The one entry point. A level-0 entry ends the process with exit status 1
// (unless the drop rule discards it), whether or not it passed the threshold.
void LogWrite(const std::string& message, int level, const std::string& channel, u64 id);

// Checked name lookup: a level outside 0..5 is a failed check (ends the process).
std::string LogLevelName(int level);

// The current time as text in the given format (0: library form, 2: ISO 8601
// basic, anything else: ISO 8601 extended).
std::string LogTimestamp(int format);
// The same for a given calendar time and microseconds.
std::string LogFormatTimestamp(int format, const std::tm& calendar, unsigned microseconds);

void SetLogThreshold(int threshold);
void SetLogUseLocalTime(int useLocalTime);
void SetLogTimestampFormat(int format);
void SetLogCriticalCallback(LogCriticalCallback callback);

void FlushAllLogSinks(const LogSinkList& sinks);
void BroadcastToLogSinks(u64 value);
void BroadcastToLogSinks(const LogSinkList& sinks, u64 value);
void BroadcastOptionalToLogSinks(u64 value);
void BroadcastOptionalToLogSinks(const LogSinkList& sinks, u64 value);

// Writes the assertion line for a failed internal check as a critical entry
// (empty channel, id 0); this ends the process.
[[noreturn]] void LogAssertionFailure(const char* expression, const char* file, int line,
                                     const std::string& text = std::string());

// Internal consistency check that stays active in release builds.
#define MIRELOG_CHECK(expr)                                                                                 \
    do {                                                                                                     \
        if (!(expr))                                                                                         \
            LogAssertionFailure(#expr, __FILE__, __LINE__);                                                  \
    } while (0)

// The same check for sites whose assertion line names a fixed line number,
// which stays the same when the code around it moves.
#define MIRELOG_CHECK_AT(expr, line)                                                                        \
    do {                                                                                                     \
        if (!(expr))                                                                                         \
            LogAssertionFailure(#expr, __FILE__, (line));                                                    \
    } while (0)

#endif
