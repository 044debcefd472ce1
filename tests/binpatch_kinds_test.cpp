/*
 * Pins the names and numeric codes of the two enumerations, and the moment at which a log line is
 * emitted. Inserting or renumbering an enumerator breaks the first test, even where all the code
 * still compiles.
 */
#include "executablekind.h"
#include "loglinestream.h"
#include "patchstatus.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <type_traits>

using namespace binpatch;

TEST(BinpatchKinds, NamesAndCodes)
{
    // The kind is a plain int so that the table can hold 8 and -1, just outside the named range 0
    // to 7, which must both map to "UNKNOWN".
    const struct {
        int kind;
        const char* name;
    } cases[] = {
        {0, "UNKNOWN"},          {1, "WIN_32_X86"}, {2, "EXE_ELF_32_X86"}, {3, "ELF_32_ARM"},
        {4, "WIN_32_X64"},       {5, "ELF_64_X64"}, {6, "MACHO_X86"},      {7, "MACHO_X64"},
        {8, "UNKNOWN"},          {-1, "UNKNOWN"},
    };
    // Values outside the named ones (8, -1, a kind read from a file) are valid
    // only because both enumerations have a fixed int base.
    static_assert(std::is_same<std::underlying_type<ExecutableKind>::type, int>::value, "fixed base");
    static_assert(std::is_same<std::underlying_type<PatchStatus>::type, int>::value, "fixed base");
    for (const auto& c : cases)
        EXPECT_EQ(ExecutableKindName(static_cast<ExecutableKind>(c.kind)), c.name) << c.kind;

    EXPECT_EQ(PATCH_OK, 1);
    EXPECT_EQ(PATCH_CRC_MISMATCH, 8);
    EXPECT_EQ(PATCH_BAD_BASE_RANGE, 12);
    EXPECT_EQ(PATCH_STREAM_ERROR, 20);
    EXPECT_EQ(PATCH_TRIM_FAILED, 28);
}

TEST(BinpatchLogLineStream, WritesOneEntryWhenItGoesOutOfScope)
{
    LogCapture log;
    {
        // The inner scope matters: the entry is emitted by the destructor, so the capture is still
        // empty before the brace and holds one message after it. Text sent through stream() joins
        // the same entry.
        LogLineStream line(LogLevel_WARNING);
        line << "value " << 42 << ' ' << 1.5;
        line.stream() << "!";
        EXPECT_TRUE(log.messages.empty());
    }
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "value 42 1.5!");
    EXPECT_EQ(log.levels[0], LogLevel_WARNING);
}
