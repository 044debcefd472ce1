/*
 * Checks the logging functions through what registered sinks receive and through how the process
 * ends. A sink declared in a test gets entries without any registration call and stops getting
 * them once destroyed. Critical entries end the process with status 1, so they run inside
 * EXPECT_EXIT, where a child process takes the exit and its stderr is matched against a pattern.
 * Settings changed inside such a statement stay in the child; tests that change the threshold or
 * the time zone flag directly set them again before they finish.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The arguments of one WriteEntry call, held by value because the call passes references. The
// member order must stay that of the braced list in RecordingSink::WriteEntry.
struct Entry {
    std::string message;
    int level;
    std::string channel;
    u64 id;
    std::string timestamp;
    std::string line;
};

class RecordingSink : public LogBase {
public:
    void Flush() override { ++flushes; }
    void OnBroadcast(u64 value) override { broadcasts.push_back(value); }
    void WriteEntry(const std::string& message, int level, const std::string& channel, u64 id,
                    const std::string& timestamp, const std::string& line) override
    {
        entries.push_back({message, level, channel, id, timestamp, line});
    }

    std::vector<Entry> entries;
    std::vector<u64> broadcasts;
    int flushes = 0;
};

// Writes every entry to stderr and flushes, so a dying process shows it.
class StderrSink : public LogBase {
public:
    // No line end follows the marker, so the death test can match the sink's output, the flush and
    // the callback as one unbroken text.
    void Flush() override { std::fputs("<flushed>", stderr); }
    void OnBroadcast(u64) override {}
    void WriteEntry(const std::string&, int, const std::string&, u64, const std::string&,
                    const std::string& line) override
    {
        // The closing bracket marks where the line ends, which lets a pattern prove that nothing
        // comes after the message.
        std::fprintf(stderr, "[%s]", line.c_str());
    }
};

void PrintCritical(const std::string& message, const std::string&, u64, const std::string&, const std::string&)
{
    std::fprintf(stderr, "critical: %s\n", message.c_str());
}

// Timestamp 26, level 8, channel 14 and id 3, each followed by a bar: 55 characters. This holds
// only while channel and id fit their columns.
const size_t kDefaultHeaderLength = 26 + 1 + 8 + 1 + 14 + 1 + 3 + 1;

} // namespace

// There is nothing to inspect without a sink; the test passes because the call comes back instead
// of ending the process.
TEST(MirelogLog, NonCriticalEntryWithoutSinksReturns)
{
    LogWrite("just a note", LogLevel_DEBUG, "", 0);
    SUCCEED();
}

TEST(MirelogLogDeathTest, CriticalEntryEndsProcessWithStatusOne)
{
    EXPECT_EXIT(LogWrite("fatal", LogLevel_CRITICAL, "", 0), ::testing::ExitedWithCode(1), "");
}

TEST(MirelogLogDeathTest, CriticalEntryEndsProcessEvenBelowThreshold)
{
    // Critical is level 0, so a threshold of -1 filters it out by number, yet the exit must still
    // happen.
    EXPECT_EXIT(
        {
            SetLogThreshold(-1);
            LogWrite("fatal", LogLevel_CRITICAL, "", 0);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(MirelogLogDeathTest, CriticalEntryReachesSinkFlushAndCallbackFirst)
{
    // The pattern leaves no gap between the closing bracket, the flush marker and the callback's
    // text, so it fixes the order: write, flush, callback, exit.
    EXPECT_EXIT(
        {
            StderrSink sink;
            SetLogCriticalCallback(&PrintCritical);
            LogWrite("last words", LogLevel_CRITICAL, "", 0);
        },
        ::testing::ExitedWithCode(1), "CRITICAL.*last words\\]<flushed>critical: last words");
}

TEST(MirelogLogDeathTest, DropRuleOnlyOnItsChannel)
{
    // Both messages are critical and would normally exit with 1. Reaching the explicit exit with 7
    // proves they were dropped; the second has extra text on both ends, so the rule cannot need an
    // exact match.
    EXPECT_EXIT(
        {
            LogWrite("sqlite3_prepare failed no such column: string_id", LogLevel_CRITICAL, "DatabaseQuery", 0);
            LogWrite("x db_exec() select * from instance_properties where string_id = 'y' z", LogLevel_CRITICAL,
                     "DatabaseQuery", 0);
            std::fputs("still alive", stderr);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "still alive");
    EXPECT_EXIT(LogWrite("sqlite3_prepare failed no such column: string_id", LogLevel_CRITICAL, "Other", 0),
                ::testing::ExitedWithCode(1), "");
}

TEST(MirelogLogDeathTest, LevelNameOutsideTableIsFailedCheck)
{
    EXPECT_EQ(LogLevelName(LogLevel_DEVEL), "DEVELOP");
    EXPECT_EQ(LogLevelName(0), "CRITICAL");
    // One value on each side of the valid range. The failed check goes through the critical
    // callback, and the pattern includes its position in log.cpp, so moving that check means
    // changing the text here.
    for (int level : {-1, 6}) {
        EXPECT_EXIT(
            {
                SetLogCriticalCallback(&PrintCritical);
                LogLevelName(level);
            },
            ::testing::ExitedWithCode(1),
            "critical: Assertion \"lvl >= 0 && lvl <= LogLevel_DEVEL\" failed at .*log\\.cpp:216; ");
    }
}

TEST(MirelogLog, HeaderFieldsAndContinuationLines)
{
    RecordingSink sink;
    LogWrite("first\nsecond\nthird", LogLevel_ERROR, "", 0);
    LogWrite("m", LogLevel_WARNING, "", 7);
    LogWrite("m", LogLevel_WARNING, "", 12345);
    LogWrite("a\nb", LogLevel_INFO, "twenty-characters-xx", 0);
    ASSERT_EQ(sink.entries.size(), 4u);

    const Entry& e = sink.entries[0];
    EXPECT_EQ(e.timestamp.size(), 26u);
    // An id of 0 shows as three blanks, not as a digit.
    const std::string header = e.timestamp + "|ERROR   |" + std::string(14, ' ') + "|   |";
    ASSERT_EQ(header.size(), kDefaultHeaderLength);
    const std::string indent(kDefaultHeaderLength, ' ');
    EXPECT_EQ(e.line, header + "first\n" + indent + "second\n" + indent + "third");
    // Only the formatted line is indented; the message reaches the sink as it was passed.
    EXPECT_EQ(e.message, "first\nsecond\nthird");
    EXPECT_EQ(sink.flushes, 0);

    // Skipping 26 characters drops the timestamp, which differs on each run. Id 7 is padded to
    // three columns, while 12345 is wider and is kept whole.
    EXPECT_EQ(sink.entries[1].line.substr(26), "|WARNING |" + std::string(14, ' ') + "|7  |m");
    EXPECT_EQ(sink.entries[2].line.substr(26), "|WARNING |" + std::string(14, ' ') + "|12345|m");

    // The 20-character channel is not cut, so the header grows from 55 to 61 and the continuation
    // indent must grow with it.
    const std::string longHeader = sink.entries[3].timestamp + "|INFO    |twenty-characters-xx|   |";
    EXPECT_EQ(sink.entries[3].line, longHeader + "a\n" + std::string(longHeader.size(), ' ') + "b");
}

TEST(MirelogLog, ThresholdAndUnnamedLevels)
{
    RecordingSink sink;
    SetLogThreshold(LogLevel_WARNING);
    LogWrite("dropped", LogLevel_DEBUG, "", 0);
    LogWrite("kept", LogLevel_WARNING, "", 0);
    // High enough to let level 42 through, so the test sees how a level without a name is printed:
    // as its number, padded to eight.
    SetLogThreshold(100);
    LogWrite("odd", 42, "", 0);
    LogWrite("negative", -3, "", 0);
    // The threshold outlives the sink, so it is opened again for the tests that run after this
    // one.
    SetLogThreshold(LogLevel_DEVEL);
    ASSERT_EQ(sink.entries.size(), 3u);
    EXPECT_EQ(sink.entries[0].message, "kept");
    EXPECT_EQ(sink.entries[1].line.substr(26, 10), "|42      |");
    EXPECT_EQ(sink.entries[2].line.substr(26, 10), "|-3      |");
}

TEST(MirelogLog, SinksRegisterForTheirLifetimeInOrder)
{
    std::vector<int> order;
    // Each instance notes its number in one shared list, which is declared before the sinks and so
    // outlives them.
    struct OrderSink : RecordingSink {
        OrderSink(std::vector<int>* o, int n) : order(o), number(n) {}
        void WriteEntry(const std::string& m, int l, const std::string& c, u64 id, const std::string& t,
                        const std::string& line) override
        {
            order->push_back(number);
            RecordingSink::WriteEntry(m, l, c, id, t, line);
        }
        std::vector<int>* order;
        int number;
    };
    // On the heap so that it can be destroyed while a later sink still lives, which takes an entry
    // out of the front of the registration order.
    auto* first = new OrderSink(&order, 1);
    OrderSink second(&order, 2);
    delete first;
    OrderSink third(&order, 3);
    LogWrite("x", LogLevel_ERROR, "", 0);
    EXPECT_EQ(order, (std::vector<int>{2, 3}));

    BroadcastToLogSinks(5);
    EXPECT_EQ(second.broadcasts, std::vector<u64>{5});
    FlushAllLogSinks(g_logSinks);
    EXPECT_EQ(third.flushes, 1);
    BroadcastOptionalToLogSinks(9); // default does nothing
}

TEST(MirelogLog, TimestampForms)
{
    // Fields of std::tm count years from 1900 and months from 0, so this is 2 January 2026,
    // 03:04:05.
    std::tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    // Format 0 prints the microseconds even when they are 0; the other forms leave a zero fraction
    // out. Format 7 gives the same dashed form with a T as format 1.
    struct Case {
        int format;
        unsigned micro;
        const char* text;
    } cases[] = {
        {0, 0, "2026-01-02 03:04:05.000000"},
        {0, 42, "2026-01-02 03:04:05.000042"},
        {2, 0, "20260102T030405"},
        {2, 123456, "20260102T030405.123456"},
        {1, 0, "2026-01-02T03:04:05"},
        {7, 5, "2026-01-02T03:04:05.000005"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LogFormatTimestamp(c.format, t, c.micro), c.text) << c.format << " " << c.micro;

    EXPECT_EQ(LogTimestamp(0).size(), 26u);
    SetLogUseLocalTime(1);
    EXPECT_EQ(LogTimestamp(0).size(), 26u);
    SetLogUseLocalTime(0);
}
