/*
 * Runs tasks whose work happens on a pool thread and checks how the job's result, messages and
 * exceptions reach the task, and what happens when the task is cancelled, reset or deleted first.
 * A ScriptedTask creates a ScriptedFunc, and both hold the same JobScript: the test sets it up
 * before execute() and reads what the job wrote once the job has ended. Two semaphores in the
 * script fix the order of events between the threads. The pool is the global one, so each test
 * leaves it idle with no events pending for the next.
 */
#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "support/fakecomposedtask.h"
#include "support/waitfor.h"

#include <QSemaphore>
#include <QSharedPointer>
#include <QSignalSpy>
#include <QStringList>
#include <QThread>
#include <QThreadPool>
#include <QWeakPointer>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

// What a scripted job does and what it leaves behind; shared by the job and
// its task, so either may go first.
struct JobScript
{
    bool result = true;
    QStringList lines;
    bool waitForGate = false;
    // Both semaphores start at zero: acquiring started blocks until the job is inside run(), and
    // acquiring gate holds the job until the test releases it.
    QSemaphore started;
    QSemaphore gate;
    // Written by the job:
    QThread* ranOn = nullptr;
    QStringList output;
    bool done = false;
};

class ScriptedFunc : public ASyncFunc
{
public:
    explicit ScriptedFunc(QSharedPointer<JobScript> script)
        : m_script(std::move(script))
    {
    }
    bool run() override
    {
        m_script->ranOn = QThread::currentThread();
        // Comes before the gate, so a test can tell that the job is running while it is still
        // held.
        m_script->started.release();
        if (m_script->waitForGate)
            m_script->gate.acquire();
        for (const QString& line : qAsConst(m_script->lines))
            emit message(line);
        for (int i = 0; i < 1000; ++i)
            m_script->output << QString::number(i);
        // Set last, so true means that the whole body has run, messages and output included.
        m_script->done = true;
        return m_script->result;
    }

private:
    QSharedPointer<JobScript> m_script;
};

class ThrowingFunc : public ASyncFunc
{
public:
    bool run() override { throw std::runtime_error("out of luck"); }
};

class ThrowingTask : public ASyncTaskSpecification
{
public:
    using ASyncTaskSpecification::ASyncTaskSpecification;
    ASyncFunc* createFunc() override { return new ThrowingFunc; }
};

class ScriptedTask : public ASyncTaskSpecification
{
public:
    ScriptedTask(QSharedPointer<JobScript> script, QObject* parent, qreal weight = 1.0)
        : ASyncTaskSpecification(parent, weight)
        , m_script(std::move(script))
    {
    }
    // The job gets its own share of the script and can therefore outlive the task.
    ASyncFunc* createFunc() override { return new ScriptedFunc(m_script); }
    void runDone(bool ok) override
    {
        // Counted ahead of both branches, so that a result that gets this far shows whichever way
        // the task ends.
        ++runDoneCount;
        if (endsWithoutCheck) {
            // Like a task that ends itself without looking at its state.
            ok ? setFinished() : setFailed();
            return;
        }
        ASyncTaskSpecification::runDone(ok);
    }
    void abort(TaskSpecification* cause) override
    {
        // Ends the task at once while its job may still be running; the job's result then comes
        // too late.
        if (endsOnAbort)
            setFailed();
        else
            ASyncTaskSpecification::abort(cause);
    }

    int runDoneCount = 0;
    bool endsOnAbort = false;
    bool endsWithoutCheck = false;

private:
    QSharedPointer<JobScript> m_script;
};

class ASyncTask : public testing::Test
{
protected:
    void TearDown() override
    {
        // Wait first, with no time limit, then drain: a job may post events up to its very end,
        // and draining earlier would leave those to the next test.
        QThreadPool::globalInstance()->waitForDone(-1);
        drainEvents();
    }
};

} // namespace

TEST_F(ASyncTask, RunsOnAPoolThreadAndFinishes)
{
    auto script = QSharedPointer<JobScript>::create();
    ScriptedTask task(script, nullptr, 0.4);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_RUNNING);
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_NE(script->ranOn, nullptr);
    EXPECT_NE(script->ranOn, QThread::currentThread());
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FINISHED);
    // Progress ends at the task's weight, here 0.4, not at 1.
    EXPECT_DOUBLE_EQ(task.m_progress, 0.4);
    EXPECT_EQ(script->output.size(), 1000);
}

TEST_F(ASyncTask, MessagesArriveBeforeTheEnd)
{
    for (bool result : {true, false}) {
        auto script = QSharedPointer<JobScript>::create();
        script->lines = QStringList({"one", "two", "three"});
        script->result = result;
        ScriptedTask task(script, nullptr);
        // One list for all three signals, so the comparison also checks their order. A failed job
        // is reported through canceled, with TASK_FAILED as the state.
        QStringList events;
        QObject::connect(&task, &TaskSpecification::message, [&](const QString& l) { events << l; });
        QObject::connect(&task, &TaskSpecification::finished, [&] { events << "finished"; });
        QObject::connect(&task, &TaskSpecification::canceled, [&] { events << "canceled"; });
        task.execute();
        ASSERT_TRUE(waitFor([&] { return task.hasEnded(); }));
        EXPECT_EQ(events, QStringList({"one", "two", "three", result ? "finished" : "canceled"}));
        EXPECT_EQ(task.m_state, result ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
    }
}

TEST_F(ASyncTask, CancelAndAbortDoNotStopTheJob)
{
    auto script = QSharedPointer<JobScript>::create();
    script->waitForGate = true;
    ScriptedTask task(script, nullptr);
    // Never executed; it only serves as the task that was cancelled.
    ScriptedTask sibling(QSharedPointer<JobScript>::create(), nullptr);
    task.execute();
    task.cancel();
    task.onOtherTaskCancelled(&sibling);
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_RUNNING);
    script->gate.release();
    ASSERT_TRUE(waitFor([&] { return task.hasEnded(); }));
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FINISHED);
}

TEST_F(ASyncTask, LateResultDoesNotEndTheTaskAgain)
{
    for (bool endsWithoutCheck : {false, true}) {
        auto script = QSharedPointer<JobScript>::create();
        script->waitForGate = true;
        script->lines = QStringList({"late line"});
        ScriptedTask task(script, nullptr);
        task.endsOnAbort = true;
        task.endsWithoutCheck = endsWithoutCheck;
        ScriptedTask sibling(QSharedPointer<JobScript>::create(), nullptr);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        // Reaches abort(), which fails the task while the job is still held at its gate. That is
        // the single canceled signal expected below.
        task.onOtherTaskCancelled(&sibling);
        EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
        script->gate.release();
        QThreadPool::globalInstance()->waitForDone(-1);
        drainEvents();
        EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
        EXPECT_EQ(canceled.count(), 1);
        EXPECT_EQ(finished.count(), 0);
        // The late result must be dropped before runDone(): with endsWithoutCheck set, runDone()
        // would end the task a second time.
        EXPECT_EQ(task.runDoneCount, 0);
    }
}

TEST_F(ASyncTask, ResetWaitsForTheJobAndDropsItsResult)
{
    auto script = QSharedPointer<JobScript>::create();
    script->waitForGate = true;
    ScriptedTask task(script, nullptr);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    script->started.acquire();
    // reset() blocks this thread until the job is over, so the gate has to be opened from another
    // one; a release placed after reset() would never be reached.
    std::thread opener([&] { script->gate.release(); });
    task.reset();
    EXPECT_TRUE(script->done) << "reset returns only when the pool is idle";
    opener.join();
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_IDLE);
    // Delivers whatever the finished job had still posted; none of it may move the task out of
    // TASK_IDLE.
    drainEvents();
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_IDLE);
    EXPECT_EQ(finished.count() + canceled.count(), 0);
}

TEST_F(ASyncTask, DestroyingTheTreeWhileAJobRunsIsSafe)
{
    auto script = QSharedPointer<JobScript>::create();
    script->waitForGate = true;
    script->lines = QStringList({"after the tree is gone"});
    QWeakPointer<JobScript> watch = script;
    QSemaphore* gate = &script->gate; // stays valid while the job holds the script

    auto* root = new FakeComposedTask(1, nullptr);
    root->add(new ScriptedTask(script, root));
    script.reset(); // from here on only the task and its job hold the script
    root->execute();
    drainEvents();
    ASSERT_FALSE(watch.isNull());
    // The temporary strong reference is gone at the end of this statement, so the test keeps no
    // share itself. Waiting here ensures that the job is in run(), held at its gate, when the tree
    // is deleted.
    watch.toStrongRef()->started.acquire();

    delete root; // the window closes mid-job
    // The script is still alive here because the job has its own share. Once released, the job
    // emits its line with no task left to receive it.
    gate->release();
    QThreadPool::globalInstance()->waitForDone(-1);
    drainEvents();
    EXPECT_TRUE(watch.isNull()) << "the job's end released the last share of its storage";
}

TEST_F(ASyncTask, JobsOfParallelSiblingsRunAtTheSameTime)
{
    auto first = QSharedPointer<JobScript>::create();
    auto second = QSharedPointer<JobScript>::create();
    // Only the first job is held. If the second had to wait for it, m_done would never reach 1 and
    // the wait below would fail.
    first->waitForGate = true;
    FakeComposedTask root(2, nullptr);
    root.add(new ScriptedTask(first, &root));
    root.add(new ScriptedTask(second, &root));
    QSignalSpy finished(&root, &TaskSpecification::finished);
    root.execute();
    // The second job ends while the first one is still held at its gate.
    ASSERT_TRUE(waitFor([&] { return root.m_done.size() == 1; }));
    EXPECT_TRUE(second->done);
    EXPECT_FALSE(first->done);
    first->gate.release();
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(root.m_state, TaskSpecification::TASK_FINISHED);
}

TEST_F(ASyncTask, JobThatThrowsFailsTheTask)
{
    // The exception thrown on the pool thread must arrive as an ordinary failure: canceled is
    // emitted and the state is TASK_FAILED.
    ThrowingTask task(nullptr, 1.0);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    ASSERT_TRUE(canceled.wait(30000));
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
}
