/*
 * Checks two quick tasks, one that creates a folder with its missing parents and one that renames
 * a file, against a real temporary folder. Each test runs a task to its end inside execute, then
 * compares the message lines, the end state, what is on disk and the records in the rollback list.
 * Where a test calls rollbackAll, it also checks that the recorded steps are undone and the
 * unrecorded ones stay.
 */
#include "dircreatetaskspecification.h"
#include "filerenametaskspecification.h"
#include "rollbackdatalist.h"
#include "support/testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// GoogleTest builds a fresh fixture for each test, so the folder and the rollback list start empty
// and no test sees another's records.
class FileTasks : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
    QString at(const QString& name) const { return tmp.filePath(name); }

    // Runs a quick task and returns its message lines.
    QStringList run(TaskSpecification& task)
    {
        // The spy must be connected before execute, because the task sends its messages and ends
        // during that call.
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        EXPECT_TRUE(task.hasEnded()) << "quick tasks end inside execute";
        QStringList out;
        for (const QList<QVariant>& args : messages)
            out << args.at(0).toString();
        return out;
    }
    QStringList recordedPaths() const
    {
        QStringList out;
        for (const RollbackData& r : list.records())
            out << r.path;
        return out;
    }

    QTemporaryDir tmp;
    RollbackDataList list;
};

} // namespace

TEST_F(FileTasks, ExistingFolderIsNothingToDo)
{
    DirCreateTaskSpecification task(tmp.path(), &list, nullptr, 1.0);
    EXPECT_TRUE(run(task).isEmpty());
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(list.isEmpty());
}

TEST_F(FileTasks, CreatesMissingLevelsOutermostFirst)
{
    // The pass with a null list shows that the folders are still made, only without records.
    for (bool withList : {true, false}) {
        const QString top = at(withList ? "with" : "without");
        DirCreateTaskSpecification task(top + "/b/c/", withList ? &list : nullptr, nullptr, 1.0);
        EXPECT_TRUE(run(task).isEmpty());
        EXPECT_EQ(task.m_state, TaskSpecification::TASK_FINISHED);
        EXPECT_TRUE(QFileInfo(top + "/b/c").isDir());
    }
    // The first pass alone adds records, and the request's trailing slash is gone from the last
    // one. Parents stand before children, so an undo that walks backwards meets each folder after
    // its contents.
    EXPECT_EQ(recordedPaths(), QStringList({at("with"), at("with/b"), at("with/b/c")}));
    for (const RollbackData& r : list.records())
        EXPECT_EQ(r.op, int(RollbackData::DIR_CREATE));
    EXPECT_TRUE(list.rollbackAll(nullptr));
    EXPECT_FALSE(QFileInfo::exists(at("with")));
    EXPECT_TRUE(QFileInfo(at("without/b/c")).isDir());
}

TEST_F(FileTasks, RefusesAFileWhereAFolderMustGo)
{
    ASSERT_TRUE(writeFile(at("file"), "x"));
    const struct {
        QString request;
        QString blocked;
    } cases[] = {
        {at("file"), at("file")},
        {at("file/sub/deeper"), at("file")},
    };
    // In the second case the obstacle is two levels above the requested folder, and the message
    // must name that obstacle rather than the request.
    for (const auto& c : cases) {
        DirCreateTaskSpecification task(c.request, &list, nullptr, 1.0);
        EXPECT_EQ(run(task), QStringList({QString("Could not create dir '%1' because it already exists and is "
                                                  "not a dir")
                                              .arg(c.blocked)}));
        EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
        EXPECT_TRUE(list.isEmpty());
    }
    EXPECT_EQ(readFile(at("file")), QByteArray("x"));
}

TEST_F(FileTasks, RelativeWalkStopsAtTheCurrentFolder)
{
    // The current folder belongs to the whole process, so it is put back before the checks, and
    // nothing in between may return early.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    // Neither x nor x/y exists, and the walk up a relative path does not go on to the current
    // folder, so not even x is made.
    DirCreateTaskSpecification task("x/y", &list, nullptr, 1.0);
    const QStringList lines = run(task);
    QDir::setCurrent(previous);
    EXPECT_EQ(lines, QStringList({"Could not create dir x/y"}));
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
    EXPECT_FALSE(QFileInfo::exists(at("x")));
    EXPECT_TRUE(list.isEmpty());
}

TEST_F(FileTasks, FailingLevelKeepsTheLevelsAboveRecorded)
{
    // A name longer than the file system allows cannot be created.
    const QString tooLong = at("a/") + QString(300, QLatin1Char('n'));
    DirCreateTaskSpecification task(tooLong + "/c", &list, nullptr, 1.0);
    EXPECT_EQ(run(task), QStringList({QString("unable to create dir %1").arg(tooLong)}));
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
    // The task does not undo its own partial work: the record for a stays, so a caller can still
    // roll that folder back.
    EXPECT_EQ(recordedPaths(), QStringList({at("a")}));
    EXPECT_TRUE(QFileInfo(at("a")).isDir());
}

TEST_F(FileTasks, RenameRecordsAndUndoes)
{
    ASSERT_TRUE(writeFile(at("old"), "data"));
    FileRenameTaskSpecification task(at("old"), at("moved/new"), &list, nullptr, 1.0);
    EXPECT_TRUE(run(task).isEmpty());
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readFile(at("moved/new")), QByteArray("data"));
    ASSERT_EQ(list.size(), 1) << "the folder made for the new name is not recorded";
    EXPECT_EQ(list.records().at(0).op, int(RollbackData::FILE_RENAME));
    EXPECT_EQ(list.records().at(0).originalPath, at("old"));
    EXPECT_EQ(list.records().at(0).path, at("moved/new"));

    EXPECT_TRUE(list.rollbackAll(nullptr));
    EXPECT_EQ(readFile(at("old")), QByteArray("data"));
    EXPECT_TRUE(QFileInfo(at("moved")).isDir());
}

TEST_F(FileTasks, RenameNeverOverwrites)
{
    ASSERT_TRUE(writeFile(at("old"), "old"));
    ASSERT_TRUE(writeFile(at("taken"), "taken"));
    const struct {
        // A taken target and one with two missing parent folders fail alike, while the single
        // missing level of moved/new above was created.
        QString to;
    } cases[] = {{at("taken")}, {at("two/levels/missing")}};
    for (const auto& c : cases) {
        FileRenameTaskSpecification task(at("old"), c.to, &list, nullptr, 1.0);
        EXPECT_EQ(run(task), QStringList({QString("Could not rename '%1' to '%2'").arg(at("old"), c.to)}));
        EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
    }
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(readFile(at("old")), QByteArray("old"));
    EXPECT_EQ(readFile(at("taken")), QByteArray("taken"));
}
