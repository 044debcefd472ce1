/*
 * Runs the command line tool as a separate process on files in a temporary directory and judges it
 * from outside, by exit code, error text and output file. The fixture writes an old file and an
 * edited copy of it for each test, and the tests turn them into patches or containers and back.
 * Everything here is compiled only when the build defines BINPATCH_TOOL_PATH.
 */
#ifdef BINPATCH_TOOL_PATH

#include "support/testfiles.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// An exitCode of -1 means that the tool gave no exit code of its own, because it did not start,
// crashed or ran out of time.
struct ToolRun {
    int exitCode;
    QString errors;
};

ToolRun RunTool(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral(BINPATCH_TOOL_PATH), arguments);
    // The limit is in milliseconds. waitForFinished also returns false when the program could not
    // be started, so a wrong tool path ends here too.
    if (!tool.waitForFinished(60000))
        return {-1, QStringLiteral("did not finish")};
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            QString::fromUtf8(tool.readAllStandardError())};
}

// Only every third byte is random and the rest stay zero, so the data compresses well but not to
// almost nothing. The fixed seed gives the same bytes on each run.
QByteArray SomeBinary(int size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; i += 3)
        bytes[i] = char(rng.bounded(256));
    return bytes;
}

class BinpatchTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        oldBytes = SomeBinary(30000, 1);
        newBytes = oldBytes;
        // One edit keeps the length and the other inserts 50 bytes, so whatever follows offset
        // 20000 is shifted. The new file has 30050 bytes.
        newBytes.replace(1000, 4, "EDIT");
        newBytes.insert(20000, QByteArray(50, 'x'));
        ASSERT_TRUE(writeFile(path("old"), oldBytes));
        ASSERT_TRUE(writeFile(path("new"), newBytes));
    }
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir dir;
    QByteArray oldBytes;
    QByteArray newBytes;
};

} // namespace

TEST_F(BinpatchTool, DiffAndApplyRoundTrip)
{
    const QList<QStringList> optionSets = {
        {}, {"--header"}, {"--method", "0"}, {"--method", "2", "--header"}, {"--header", "--method", "1"}};
    for (const QStringList& options : optionSets) {
        SCOPED_TRACE(options.join(' ').toStdString());
        // Removes the previous round's files, so that a run which wrote nothing cannot pass with
        // old results.
        QFile::remove(path("patch"));
        QFile::remove(path("out"));
        ToolRun run = RunTool(QStringList{"diff"} + options + QStringList{path("old"), path("new"), path("patch")});
        ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
        if (!options.contains("0")) { // method 0 stores its areas uncompressed
            // The new file holds about 10000 random bytes, which no compression brings below 1000,
            // so a patch this small must take its data from the old file.
            EXPECT_LT(readFile(path("patch")).size(), 1000);
        }
        // Apply has to be told about the header, because the option must match the one used for
        // diff. The method is not passed on; apply has to find it in the patch.
        const QStringList applyOptions = options.contains("--header") ? QStringList{"--header"} : QStringList{};
        run = RunTool(QStringList{"apply"} + applyOptions + QStringList{path("old"), path("patch"), path("out")});
        ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
        EXPECT_EQ(readFile(path("out")), newBytes);
    }
}

TEST_F(BinpatchTool, DiffFromAndToEmptyFiles)
{
    ASSERT_TRUE(writeFile(path("empty"), QByteArray()));
    ASSERT_EQ(RunTool({"diff", path("empty"), path("new"), path("patch")}).exitCode, 0);
    ASSERT_EQ(RunTool({"apply", path("empty"), path("patch"), path("out")}).exitCode, 0);
    EXPECT_EQ(readFile(path("out")), newBytes);
    // The output of the first apply is left in place on purpose or not, but it matters: the second
    // apply must replace 30050 bytes with an empty file, not just leave the old one.
    ASSERT_EQ(RunTool({"diff", path("old"), path("empty"), path("patch")}).exitCode, 0);
    ASSERT_EQ(RunTool({"apply", path("old"), path("patch"), path("out")}).exitCode, 0);
    EXPECT_TRUE(QFile::exists(path("out")));
    EXPECT_EQ(readFile(path("out")), QByteArray());
}

TEST_F(BinpatchTool, PackAndUnpackPlainContainer)
{
    ASSERT_EQ(RunTool({"pack", path("new"), path("packed")}).exitCode, 0);
    EXPECT_LT(readFile(path("packed")).size(), newBytes.size());
    ASSERT_EQ(RunTool({"unpack", path("packed"), path("out")}).exitCode, 0);
    EXPECT_EQ(readFile(path("out")), newBytes);
}

TEST_F(BinpatchTool, EnsemblePatchRoundTrip)
{
    ASSERT_EQ(RunTool({"ensemble", path("old"), path("new"), path("patch")}).exitCode, 0);
    EXPECT_LT(readFile(path("patch")).size(), 1000);
    ASSERT_EQ(RunTool({"ensemble-apply", path("old"), path("patch"), path("out")}).exitCode, 0);
    EXPECT_EQ(readFile(path("out")), newBytes);
}

// --max-size bounds the result of unpack, ensemble-apply and apply: the
// file's own size passes, one byte less fails without output.
TEST_F(BinpatchTool, MaxSizeBoundsTheResult)
{
    ASSERT_EQ(RunTool({"pack", path("new"), path("packed")}).exitCode, 0);
    ASSERT_EQ(RunTool({"ensemble", path("old"), path("new"), path("ensemble")}).exitCode, 0);
    ASSERT_EQ(RunTool({"diff", path("old"), path("new"), path("patch")}).exitCode, 0);
    const QString exact = QString::number(newBytes.size());
    const QString less = QString::number(newBytes.size() - 1);
    // The option goes between the command and its file arguments, and the output path comes last
    // for all three commands, so one loop can build the argument lists.
    const struct {
        QStringList command;
        QStringList inputs;
    } commands[] = {
        {{"unpack"}, {path("packed")}},
        {{"ensemble-apply"}, {path("old"), path("ensemble")}},
        {{"apply"}, {path("old"), path("patch")}},
    };
    for (const auto& c : commands) {
        QFile::remove(path("out"));
        ASSERT_EQ(RunTool(c.command + QStringList{"--max-size", exact} + c.inputs + QStringList{path("out")}).exitCode, 0)
            << c.command.first().toStdString();
        EXPECT_EQ(readFile(path("out")), newBytes);
        // The successful run has just written this file; without removing it, the check that the
        // failing run leaves no output would mean nothing.
        QFile::remove(path("out"));
        EXPECT_NE(RunTool(c.command + QStringList{"--max-size", less} + c.inputs + QStringList{path("out")}).exitCode, 0)
            << c.command.first().toStdString();
        EXPECT_FALSE(QFile::exists(path("out")));
        // A limit that is not a number is a usage error with exit code 64, the same code as for an
        // unknown command.
        EXPECT_EQ(RunTool(c.command + QStringList{"--max-size", "lots"} + c.inputs + QStringList{path("out")}).exitCode,
                  64);
    }
}

TEST_F(BinpatchTool, FailuresReportTheStatus)
{
    ASSERT_EQ(RunTool({"diff", path("old"), path("new"), path("patch")}).exitCode, 0);
    ASSERT_EQ(RunTool({"ensemble", path("old"), path("new"), path("ensemble")}).exitCode, 0);
    ASSERT_EQ(RunTool({"diff", "--header", path("old"), path("new"), path("checked")}).exitCode, 0);
    QByteArray corrupt = readFile(path("patch"));
    // A patch made without --header starts directly with its method byte, so overwriting byte 0 is
    // enough to make it invalid.
    corrupt[0] = char(7); // no such method
    ASSERT_TRUE(writeFile(path("corrupt"), corrupt));
    ASSERT_TRUE(writeFile(path("notpacked"), "plain text"));

    // Each kind of failure has its own exit code and a status name on the error stream. A missing
    // patch gives 3 but a missing old file gives 4, so the tool tells its inputs apart.
    const struct {
        const char* name;
        QStringList arguments;
        int exitCode;
        const char* status;
    } cases[] = {
        {"corrupt diff", {"apply", path("old"), path("corrupt"), path("out")}, 2, "PATCH_FAILED"},
        {"wrong old file", {"apply", "--header", path("new"), path("checked"), path("out")}, 2, "PATCH_FAILED"},
        {"header expected", {"apply", "--header", path("old"), path("patch"), path("out")}, 2, "PATCH_FAILED"},
        {"missing patch", {"apply", path("old"), path("nothing"), path("out")}, 3, "PATCH_OPEN_ERROR"},
        {"missing old", {"apply", path("nothing"), path("patch"), path("out")}, 4, "PATCH_IO_ERROR"},
        {"missing new", {"diff", path("old"), path("nothing"), path("out")}, 4, "PATCH_IO_ERROR"},
        {"unwritable output", {"apply", path("old"), path("patch"), path("no/such/dir/out")}, 4, "PATCH_IO_ERROR"},
        {"ensemble for another old file", {"ensemble-apply", path("new"), path("ensemble"), path("out")}, 8,
         "PATCH_CRC_MISMATCH"},
        {"not an ensemble patch", {"ensemble-apply", path("old"), path("patch"), path("out")}, 5,
         "PATCH_BAD_MAGIC"},
        {"ensemble of a missing file", {"ensemble", path("old"), path("nothing"), path("out")}, 4,
         "PATCH_IO_ERROR"},
        {"not a container", {"unpack", path("notpacked"), path("out")}, 2, "PATCH_FAILED"},
        {"unknown command", {"merge", path("old"), path("new")}, 64, "usage"},
        {"bad method", {"diff", "--method", "3", path("old"), path("new"), path("out")}, 64, "usage"},
    };
    for (const auto& c : cases) {
        QFile::remove(path("out"));
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
        EXPECT_TRUE(run.errors.contains(QLatin1String(c.status))) << c.name << ": " << run.errors.toStdString();
        // Whatever the failure, no partial result may stay behind at the output path.
        EXPECT_FALSE(QFile::exists(path("out"))) << c.name;
    }
}

#endif
