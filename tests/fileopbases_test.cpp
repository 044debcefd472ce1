/*
 * Checks the base classes for quick and slow file operations through small subclasses whose
 * outcome the tests control. The quick operation must be over when execute() returns, while the
 * slow one hands a job to be run and is waited for. Both are run with and without a rollback list,
 * since a record may appear only after a success and only when a list was given.
 */
#include "fastfileoptaskspecification.h"
#include "rollbackdatalist.h"
#include "slowfileopfunc.h"
#include "slowfileopspecification.h"
#include "support/testfiles.h"
#include "support/waitfor.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace {

// A quick operation whose result and record the test chooses.
class ScriptedFastOp : public FastFileOpTaskSpecification
{
public:
    ScriptedFastOp(bool result, RollbackDataList* rollback)
        : FastFileOpTaskSpecification("/made/up", rollback, nullptr, 1.0)
        , m_result(result)
    {
    }
    // The record is added without looking at whether a list exists, so the case without a list
    // also proves that addRollbackData() copes with a null one.
    bool doOp() override
    {
        if (m_result)
            addRollbackData(RollbackData(RollbackData::FILE_CREATE, m_path));
        return m_result;
    }

private:
    bool m_result;
};

// The inherited constructors accept two paths or three. QFile::copy never overwrites, so run()
// returns false if the destination already exists.
class CopyFunc : public SlowFileOpFunc
{
public:
    using SlowFileOpFunc::SlowFileOpFunc;
    bool run() override { return QFile::copy(m_src, m_dst); }
};

class CopyTask : public SlowFileOpSpecification
{
public:
    CopyTask(RollbackDataList* rollback, const QString& src, const QString& dst)
        : SlowFileOpSpecification(QString("Could not copy '%1' to '%2'").arg(src, dst), rollback, src, dst,
                                  nullptr, 1.0)
    {
    }
    // Each call makes a new job holding the paths, and the task keeps no pointer to it.
    ASyncFunc* createFunc() override { return new CopyFunc(m_src, m_dst); }
};

} // namespace

TEST(FastFileOp, EndsInsideExecuteAndRecordsOnlyWithAList)
{
    // Of the four combinations only a success with a list leaves a record; the other three must
    // leave the list empty.
    for (bool result : {true, false}) {
        for (bool withList : {true, false}) {
            RollbackDataList list;
            ScriptedFastOp op(result, withList ? &list : nullptr);
            QSignalSpy finished(&op, &TaskSpecification::finished);
            QSignalSpy canceled(&op, &TaskSpecification::canceled);
            op.execute();
            // The signals are counted right after execute() with no event loop in between, so an
            // operation that ended later would fail here.
            EXPECT_EQ(finished.count(), result ? 1 : 0);
            EXPECT_EQ(canceled.count(), result ? 0 : 1);
            EXPECT_EQ(op.m_state, result ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
            EXPECT_EQ(list.size(), result && withList ? 1 : 0);
        }
    }
}

TEST(SlowFileOp, RecordsTheOutputOnSuccessAndReportsFailureOnce)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(writeFile(tmp.filePath("src"), "content"));
    const struct {
        QString src;
        bool withList;
        bool ok;
    } cases[] = {
        {tmp.filePath("src"), true, true},
        {tmp.filePath("src"), false, true},
        {tmp.filePath("missing"), true, false},
    };
    for (const auto& c : cases) {
        const QString dst = tmp.filePath("dst");
        // All cases share one destination. Without this removal the second copy would find the
        // first one's output and fail.
        QFile::remove(dst);
        // Declared before the task, so the list outlives the task that holds a pointer to it.
        RollbackDataList list;
        CopyTask task(c.withList ? &list : nullptr, c.src, dst);
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        ASSERT_TRUE(waitFor([&] { return task.hasEnded(); }));
        // Signals still queued when the task ends are delivered here, so a second failure message
        // would show up in the counts below.
        drainEvents();
        EXPECT_EQ(task.m_state, c.ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
        if (c.ok) {
            EXPECT_EQ(messages.count(), 0);
            EXPECT_EQ(readFile(dst), QByteArray("content"));
            ASSERT_EQ(list.size(), c.withList ? 1 : 0);
            if (c.withList) {
                EXPECT_EQ(list.records().at(0).op, int(RollbackData::FILE_CREATE));
                EXPECT_EQ(list.records().at(0).path, dst);
            }
        } else {
            ASSERT_EQ(messages.count(), 1);
            EXPECT_EQ(messages.at(0).at(0).toString(), QString("Could not copy '%1' to '%2'").arg(c.src, dst));
            EXPECT_TRUE(list.isEmpty());
        }
    }
    // Waits without a time limit until the pool is idle, so no pooled job is still running when
    // the temporary folder is removed.
    QThreadPool::globalInstance()->waitForDone(-1);
}

TEST(SlowFileOp, KeepsItsPathsAndTheJobGetsCopies)
{
    RollbackDataList list;
    // The paths are read through the base class, and the task is deleted without ever being
    // executed.
    SlowFileOpSpecification* task = new CopyTask(&list, "a", "b");
    EXPECT_EQ(task->m_src, "a");
    EXPECT_TRUE(task->m_src2.isEmpty());
    EXPECT_EQ(task->m_dst, "b");
    delete task;
    // With three paths the middle one is the second source and the last is the destination; the
    // two-path task above leaves the second source empty.
    CopyFunc two("in", "patch", "out");
    EXPECT_EQ(two.m_src, "in");
    EXPECT_EQ(two.m_src2, "patch");
    EXPECT_EQ(two.m_dst, "out");
}
