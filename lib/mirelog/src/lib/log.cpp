/*
 * Turns log entries into formatted lines and hands them to the registered sinks. Sinks join
 * g_logSinks when constructed and leave it when destroyed; LogWrite discards the entries of the
 * drop rule, applies the threshold, builds timestamp and header, and walks that list. A critical
 * entry also flushes the sinks, runs the callback and ends the process. The settings and the list
 * are globals used without locking, so callers on several threads must take turns.
 */
#include "log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include <cstdio>
#include <cstdlib>
#include <vector>

// A sink must be constructed after this list and destroyed before it, as both steps change the
// list.
LogSinkList g_logSinks;

namespace {

// Lower numbers are more severe; starting at the highest level lets all named levels through.
int g_logThreshold = LogLevel_DEVEL;
int g_logUseLocalTime = 0;
int g_logTimestampFormat = 0;
LogCriticalCallback g_logCriticalCallback = nullptr;

const char kDropChannel[] = "DatabaseQuery";
const char kDropMessage[] = "sqlite3_prepare failed no such column: string_id";
const char kDropFragment[] = "db_exec() select * from instance_properties where string_id = '";

// Built once, on first use, thread-safely; kept until the process ends.
const std::vector<std::string>& LevelNames()
{
    static const std::vector<std::string> names = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    return names;
}

// LogWrite's unchecked lookup: a level without a name shows as its number.
std::string LevelText(int level)
{
    const std::vector<std::string>& names = LevelNames();
    if (level >= 0 && static_cast<size_t>(level) < names.size())
        return names[static_cast<size_t>(level)];
    return std::to_string(level);
}

// LogWrite asks this before anything else, so a match reaches no sink and does not end the
// process, even at critical level.
bool IsDropped(const std::string& message, const std::string& channel)
{
    if (channel != kDropChannel)
        return false;
    return message == kDropMessage || message.find(kDropFragment) != std::string::npos;
}

// Given the header's length as width, this lines up later lines under the message's first
// character. A newline at the very end is followed by the indent too.
std::string IndentContinuationLines(const std::string& message, size_t width)
{
    std::string out;
    out.reserve(message.size());
    const std::string indent(width, ' ');
    for (char c : message) {
        out += c;
        if (c == '\n')
            out += indent;
    }
    return out;
}

} // namespace

// Keeps the iterator of its own node; list iterators survive other insertions and removals, so the
// destructor can erase it directly. No entry may be written until the whole sink is constructed.
LogBase::LogBase()
    : m_sinkNode(g_logSinks.insert(g_logSinks.end(), this))
{
}

LogBase::~LogBase()
{
    g_logSinks.erase(m_sinkNode);
}

void LogBase::OnOptionalBroadcast(u64) {}

std::string LogFormatTimestamp(int format, const std::tm& t, unsigned microseconds)
{
    char date[64];
    // std::tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
    const int year = t.tm_year + 1900;
    const int month = t.tm_mon + 1;
    if (format == 0) {
        std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d.%06u", year, month, t.tm_mday, t.tm_hour,
                      t.tm_min, t.tm_sec, microseconds % 1000000u);
        return date;
    }
    if (format == 2)
        std::snprintf(date, sizeof date, "%04d%02d%02dT%02d%02d%02d", year, month, t.tm_mday, t.tm_hour, t.tm_min,
                      t.tm_sec);
    else
        std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, t.tm_mday, t.tm_hour,
                      t.tm_min, t.tm_sec);
    std::string text = date;
    // Only the ISO forms leave out a zero fraction; 2500 microseconds give ".002500".
    if (microseconds % 1000000u != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%06u", microseconds % 1000000u);
        text += fraction;
    }
    return text;
}

std::string LogTimestamp(int format)
{
    using namespace boost::posix_time;
    const ptime now = g_logUseLocalTime ? microsec_clock::local_time() : microsec_clock::universal_time();
    const std::tm calendar = to_tm(now);
    // The tick length depends on how Boost is built. With nanosecond ticks, 250000000 * 1000000 /
    // 1000000000 = 250000 microseconds.
    const long long micro = now.time_of_day().fractional_seconds() * 1000000LL / time_duration::ticks_per_second();
    return LogFormatTimestamp(format, calendar, static_cast<unsigned>(micro));
}

std::string LogLevelName(int lvl)
{
    // The failure is logged through LevelText, not this function, so the check cannot call itself
    // again.
    MIRELOG_CHECK_AT(lvl >= 0 && lvl <= LogLevel_DEVEL, 216);
    return LevelNames()[static_cast<size_t>(lvl)];
}

void LogWrite(const std::string& message, int level, const std::string& channel, u64 id)
{
    if (IsDropped(message, channel))
        return;

    if (level <= g_logThreshold) {
        const std::string idText = id != 0 ? std::to_string(id) : std::string();
        const std::string timestamp = LogTimestamp(g_logTimestampFormat);
        // The widths are minimums: 26 characters of default timestamp, fields of 8, 14 and 3 and
        // four bars make 55, and a longer channel widens the header.
        const std::string header =
            (boost::format("%s|%-8s|%-14s|%-3s|") % timestamp % LevelText(level) % channel % idText).str();
        const std::string line = header + IndentContinuationLines(message, header.size());

        // A sink must not destroy itself in WriteEntry, as the loop still steps on from its node.
        for (LogBase* sink : g_logSinks) {
            sink->WriteEntry(message, level, channel, id, timestamp, line);
            if (level == LogLevel_CRITICAL)
                sink->Flush();
        }
        // Runs after the sinks have written and flushed, and only for an entry within the
        // threshold.
        if (level == LogLevel_CRITICAL && g_logCriticalCallback)
            g_logCriticalCallback(message, channel, id, timestamp, line);
    }

    if (level == LogLevel_CRITICAL)
        std::exit(1);
}

void LogAssertionFailure(const char* expression, const char* file, int line, const std::string& text)
{
    std::string message = "Assertion \"";
    message += expression;
    message += "\" failed at ";
    message += file;
    message += ":";
    message += std::to_string(line);
    message += "; ";
    message += text;
    // LogWrite is not declared noreturn, so the exit after it is what keeps this function's own
    // promise.
    LogWrite(message, LogLevel_CRITICAL, std::string(), 0);
    std::exit(1); // only reached when a critical entry was dropped
}

void SetLogThreshold(int threshold) { g_logThreshold = threshold; }
void SetLogUseLocalTime(int useLocalTime) { g_logUseLocalTime = useLocalTime; }
void SetLogTimestampFormat(int format) { g_logTimestampFormat = format; }
void SetLogCriticalCallback(LogCriticalCallback callback) { g_logCriticalCallback = callback; }

void FlushAllLogSinks(const LogSinkList& sinks)
{
    for (LogBase* sink : sinks)
        sink->Flush();
}

void BroadcastToLogSinks(u64 value) { BroadcastToLogSinks(g_logSinks, value); }

void BroadcastToLogSinks(const LogSinkList& sinks, u64 value)
{
    for (LogBase* sink : sinks)
        sink->OnBroadcast(value);
}

void BroadcastOptionalToLogSinks(u64 value) { BroadcastOptionalToLogSinks(g_logSinks, value); }

void BroadcastOptionalToLogSinks(const LogSinkList& sinks, u64 value)
{
    for (LogBase* sink : sinks)
        sink->OnOptionalBroadcast(value);
}
