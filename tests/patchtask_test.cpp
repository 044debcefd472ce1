// The patch task: a real ensemble patch applied on the thread pool, and the
// diagnostic and user lines of its failures.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "filetaskspecification_patch.h"
#include "rollbackdatalist.h"
#include "support/ensemblepatchfixture.h"
#include "support/messagecapture.h"
#include "support/testfiles.h"
#include "support/waitfor.h"

using namespace testsupport;

namespace {

class PatchTaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        oldContent = QByteArray("an installed file, one line after another\n").repeated(200);
        newContent = oldContent;
        newContent.replace(400, 20, "the new version's line");
        ASSERT_TRUE(writeFile(path("file_old"), oldContent));
        ASSERT_TRUE(writeFile(path("file.patch"), makeEnsemblePatch(oldContent, newContent)));
    }

    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }

    // Runs a patch task to its end; returns its state and collects its
    // messages. The new file may be as large as the product ini lists (the
    // new content's size) and slack bytes more.
    int run(RollbackDataList* rollback, const QString& patch, QStringList* lines, qint64 slack = 0)
    {
        FileTaskSpecification_patch task(rollback, path("file_old"), path(patch), path("file"),
                                         quint64(newContent.size() + slack), nullptr, 0.8);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        EXPECT_TRUE(waitFor([&] { return task.hasEnded(); }));
        for (const QList<QVariant>& args : messages)
            lines->append(args.at(0).toString());
        return task.m_state;
    }

    QString failureText() const
    {
        return QString("Could not patch '%1' to '%2'").arg(path("file_old"), path("file"));
    }

    QTemporaryDir dir;
    QByteArray oldContent;
    QByteArray newContent;
};

TEST_F(PatchTaskTest, PatchMakesTheNewFileAndRecordsIt)
{
    RollbackDataList rollback;
    QStringList lines;
    MessageCapture capture;
    EXPECT_EQ(run(&rollback, "file.patch", &lines), TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(readFile(path("file")), newContent);
    ASSERT_EQ(rollback.size(), 1);
    EXPECT_EQ(rollback.records().at(0).op, int(RollbackData::FILE_CREATE));
    EXPECT_EQ(rollback.records().at(0).path, path("file"));
    EXPECT_TRUE(capture.contains("ApplyEnsemblePatch status = 1"));
    EXPECT_TRUE(capture.contains("Patch result true"));
    EXPECT_EQ(readFile(path("file_old")), oldContent);
}

// The size the product ini lists bounds the new file: a patch that makes more
// fails and leaves no file.
TEST_F(PatchTaskTest, NewFileLargerThanListedFails)
{
    QStringList lines;
    EXPECT_EQ(run(nullptr, "file.patch", &lines, -1), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(lines, QStringList{failureText()});
    EXPECT_FALSE(QFile::exists(path("file")));
}

// Each failing status gives its own diagnostic line (or none), the one user
// line, no output file and no rollback record.
TEST_F(PatchTaskTest, FailuresGiveTheirStatusLines)
{
    QByteArray patch = makeEnsemblePatch(oldContent, newContent);
    QByteArray badVersion = patch;
    badVersion[4] = char(0x89);
    QByteArray otherOld = makeEnsemblePatch(oldContent + "x", newContent);
    struct Case {
        const char* name;
        QByteArray patch;
        int status;
        const char* line; // null: no line of its own
    };
    const Case cases[] = {
        {"foreign magic", QByteArray("PK\x03\x04 a zip file"), 5, "Not an ensemble patch"},
        {"bad version", badVersion, 6, "Wrong version patch"},
        {"header cut", patch.left(9), 7, "Corrupt patch"},
        {"body cut", patch.left(patch.size() - 5), 20, "Stream error (likely out of memory or disk space)"},
        {"crc mismatch", otherOld, 8, nullptr},
    };
    const QStringList namedLines = {"Not an ensemble patch", "Wrong version patch", "Corrupt patch",
                                    "Stream error (likely out of memory or disk space)",
                                    "Disassembly failed (could be because of memory issues)"};
    for (const Case& c : cases) {
        ASSERT_TRUE(writeFile(path("bad.patch"), c.patch));
        RollbackDataList rollback;
        QStringList lines;
        MessageCapture capture;
        EXPECT_EQ(run(&rollback, "bad.patch", &lines), TaskSpecification::TASK_FAILED) << c.name;
        EXPECT_EQ(lines, QStringList{failureText()}) << c.name;
        EXPECT_TRUE(capture.contains(QString("ApplyEnsemblePatch status = %1").arg(c.status))) << c.name;
        EXPECT_TRUE(capture.contains("Patch result false")) << c.name;
        for (const QString& named : namedLines)
            EXPECT_EQ(capture.contains(named), c.line && named == c.line) << c.name << " " << named.toStdString();
        EXPECT_FALSE(QFile::exists(path("file"))) << c.name;
        EXPECT_TRUE(rollback.isEmpty()) << c.name;
        EXPECT_EQ(readFile(path("file_old")), oldContent) << c.name;
        EXPECT_EQ(readFile(path("bad.patch")), c.patch) << c.name;
    }
}

TEST_F(PatchTaskTest, MissingPatchFails)
{
    QStringList lines;
    MessageCapture capture;
    EXPECT_EQ(run(nullptr, "missing.patch", &lines), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(lines, QStringList{failureText()});
    EXPECT_TRUE(capture.contains("ApplyEnsemblePatch status = 3"));
    EXPECT_FALSE(QFile::exists(path("file")));
}

} // namespace
