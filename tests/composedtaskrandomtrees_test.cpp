/*
 * Builds a tree of tasks from a seed, runs it and drives it step by step until its root ends or
 * the tree is deleted. The checked task classes test the parent's state at the moment they are
 * started, and the tree records its tasks and counts their end signals. Between steps the test
 * drains the event loop, compares the states of parents and subtasks, and picks the next event
 * with the tree's own random generator. Pool jobs run on other threads, so their results enter
 * through the event loop and a seed does not fix their timing.
 */
#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "composedtaskspecification.h"
#include "support/fakecomposedtask.h"
#include "support/faketask.h"
#include "support/waitfor.h"

#include <QHash>
#include <QSharedPointer>
#include <QStringList>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

// Random trees of scripted tasks and pool jobs, driven by random ends, cancels
// and aborts: whatever the order of events, no subtask starts twice or beyond
// its parent's limit or after its parent stopped starting, every task ends at
// most once, and the root ends exactly once, after everything below it has
// ended. Trees destroyed at a random moment leave their jobs to run out safely.

namespace {

// Must be called before the task's real execute, which may end the task at once and change the
// parent's state. The root has no composed parent, so the cast gives null and there is nothing to
// check.
void checkStartAllowed(TaskSpecification* task)
{
    auto* parent = qobject_cast<ComposedTaskSpecification*>(task->parent());
    if (!parent)
        return;
    EXPECT_EQ(parent->m_state, TaskSpecification::TASK_RUNNING) << "started by a parent that is not running";
    EXPECT_FALSE(parent->m_subtaskFailed) << "started after a sibling failed";
    EXPECT_FALSE(parent->m_cancelRequested) << "started after a cancel request";
    EXPECT_LE(parent->m_running.size(), parent->m_maxParallel);
}

class CheckedLeaf : public FakeTask
{
public:
    using FakeTask::FakeTask;
    void execute() override
    {
        // The counter is still 0 at a first start because the base class is called last; a second
        // start would find it raised.
        EXPECT_EQ(executeCount, 0) << "started twice";
        checkStartAllowed(this);
        FakeTask::execute();
    }
};

class CheckedComposed : public FakeComposedTask
{
public:
    using FakeComposedTask::FakeComposedTask;
    void execute() override
    {
        EXPECT_EQ(executeCount, 0) << "started twice";
        checkStartAllowed(this);
        FakeComposedTask::execute();
    }
};

// A job that does a little work into storage it shares with its task.
class WorkFunc : public ASyncFunc
{
public:
    // The list is held by a shared pointer so that a job still running after its task was deleted
    // keeps writing into living memory.
    WorkFunc(QSharedPointer<QStringList> out, bool result)
        : m_out(std::move(out))
        , m_result(result)
    {
    }
    // Runs on a pool thread and appends without a lock. That works because the task in this file
    // just holds the list and does not read or change it.
    bool run() override
    {
        for (int i = 0; i < 200; ++i)
            m_out->append(QString::number(i));
        emit message(QStringLiteral("worked"));
        return m_result;
    }

private:
    QSharedPointer<QStringList> m_out;
    bool m_result;
};

class CheckedJob : public ASyncTaskSpecification
{
public:
    CheckedJob(bool result, QObject* parent, qreal weight)
        : ASyncTaskSpecification(parent, weight)
        , m_result(result)
    {
    }
    void execute() override
    {
        // The job keeps a start flag of its own, since the base class here is not one of the fakes
        // with an execute counter.
        EXPECT_FALSE(m_started) << "started twice";
        m_started = true;
        checkStartAllowed(this);
        ASyncTaskSpecification::execute();
    }
    ASyncFunc* createFunc() override { return new WorkFunc(m_out, m_result); }

private:
    QSharedPointer<QStringList> m_out = QSharedPointer<QStringList>::create();
    bool m_result;
    bool m_started = false;
};

// The root owns the tree through QObject parents. The vectors hold plain pointers that are valid
// just as long as the root lives, so they must not be used once it is deleted.
struct RandomTree
{
    explicit RandomTree(unsigned seed)
        : rng(seed)
    {
        // Building happens in the constructor body because build draws from the generator and
        // fills the vectors, which have to be initialised first.
        root = build(nullptr, 0);
    }
    // The root is deleted while the members still exist, so a signal emitted during the teardown
    // would still find the map of end counts.
    ~RandomTree() { delete root; }

    // Reads the task's state and not the pool's: a job whose result is still waiting in the event
    // loop counts as running.
    bool jobRunning() const
    {
        for (TaskSpecification* j : jobs)
            if (j->m_state == TaskSpecification::TASK_RUNNING)
                return true;
        return false;
    }

    // Returns a number from 0 to n - 1, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    // The root is always composed, so there is something to schedule. At depths 1 and 2 a task is
    // composed with a chance of one in three, and at depth 3 never, which bounds the recursion to
    // four levels. Of the remaining tasks about a quarter are pool jobs.
    TaskSpecification* build(ComposedTaskSpecification* parent, int depth)
    {
        TaskSpecification* task = nullptr;
        if (depth < 3 && (depth == 0 || pick(3) == 0)) {
            auto* c = new CheckedComposed(1 + pick(3), parent, 0.5 + pick(3));
            composed.push_back(c);
            task = c;
            // Zero subtasks is a wanted result too: such a composed task ends inside its own
            // execute.
            const int n = pick(5);
            for (int i = 0; i < n; ++i)
                c->add(build(c, depth + 1));
        } else if (pick(4) == 0) {
            auto* j = new CheckedJob(pick(3) != 0, parent, 0.5);
            jobs.push_back(j);
            task = j;
        } else {
            // The casts rely on 0, 1 and 2 being values of these enums; the random cancel and
            // abort reactions below do the same.
            auto* f = new CheckedLeaf(QString::number(leaves.size()), FakeTask::Outcome(pick(3)),
                                      FakeTask::Timing(pick(3)), parent, 0.25 * (1 + pick(4)));
            f->setOnCancel(FakeTask::Reaction(pick(3)));
            f->setOnAbort(FakeTask::Reaction(pick(3)));
            leaves.push_back(f);
            task = f;
        }
        all.push_back(task);
        // Both signals count as an end, as a failed task reports through canceled. A missing map
        // entry starts at 0.
        QObject::connect(task, &TaskSpecification::finished, [this, task] { ++ends[task]; });
        QObject::connect(task, &TaskSpecification::canceled, [this, task] { ++ends[task]; });
        return task;
    }

    std::vector<FakeTask*> runningLeaves() const
    {
        std::vector<FakeTask*> out;
        for (FakeTask* f : leaves)
            if (f->m_state == TaskSpecification::TASK_RUNNING)
                out.push_back(f);
        return out;
    }

    // Meant for moments when the event loop has been drained. A finished parent needs finished
    // subtasks throughout, and a cancelled one must have no failed subtask. A failed parent may
    // have idle ones, which were never started.
    void checkQuiet() const
    {
        for (ComposedTaskSpecification* c : composed) {
            EXPECT_LE(c->m_running.size(), c->m_maxParallel);
            for (TaskSpecification* t : c->m_running)
                EXPECT_EQ(t->m_state, TaskSpecification::TASK_RUNNING) << "an ended subtask counted as running";
            if (c->hasEnded()) {
                EXPECT_TRUE(c->m_running.isEmpty());
                for (TaskSpecification* t : c->m_subtasks) {
                    EXPECT_NE(t->m_state, TaskSpecification::TASK_RUNNING) << "parent ended before its subtask";
                    if (c->m_state == TaskSpecification::TASK_FINISHED) {
                        EXPECT_EQ(t->m_state, TaskSpecification::TASK_FINISHED);
                    }
                    if (c->m_state == TaskSpecification::TASK_CANCELED) {
                        EXPECT_NE(t->m_state, TaskSpecification::TASK_FAILED) << "failure outranks cancellation";
                    }
                }
            }
        }
        for (TaskSpecification* t : all)
            EXPECT_LE(ends.value(t), 1) << "a task ended twice";
    }

    std::mt19937 rng;
    TaskSpecification* root = nullptr;
    std::vector<ComposedTaskSpecification*> composed;
    std::vector<FakeTask*> leaves;
    std::vector<TaskSpecification*> jobs;
    std::vector<TaskSpecification*> all;
    QHash<TaskSpecification*, int> ends;
};

} // namespace

TEST(ComposedTaskRandomTrees, EveryOrderOfEventsKeepsTheRules)
{
    for (unsigned seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // The tree lives on the heap so that it can be deleted in the middle of a run.
        auto tree = std::make_unique<RandomTree>(seed);
        // Some trees are destroyed mid-run, as when the window closes.
        const bool destroyMidRun = seed % 5 == 0;
        tree->root->execute();
        for (int step = 0; !tree->root->hasEnded(); ++step) {
            drainEvents();
            tree->checkQuiet();
            if (tree->root->hasEnded())
                break;
            const std::vector<FakeTask*> running = tree->runningLeaves();
            const int action = tree->pick(8);
            // Applies to every fifth seed, and only while a job is out, so that its result finds
            // no task left. Actions 0 and 1 of 8 give a chance of one in four per step.
            if (destroyMidRun && tree->jobRunning() && action < 2) {
                tree.reset();
                break;
            }
            // With no leaf to act on, only the pool can move the tree on. Its results are handled
            // by the drain at the start of the next step.
            if (running.empty() && tree->jobRunning()) {
                QThreadPool::globalInstance()->waitForDone(-1);
            } else if (action == 0) {
                // The target may be idle or already ended; a cancel request there must do no harm
                // either.
                tree->composed.at(tree->pick(int(tree->composed.size())))->cancel();
            } else if (action == 1 && !running.empty()) {
                // The cause is any task of the tree, even the leaf itself, so the abort must not
                // depend on who caused it.
                TaskSpecification* cause = tree->all.at(tree->pick(int(tree->all.size())));
                running.at(tree->pick(int(running.size())))->onOtherTaskCancelled(cause);
            } else if (!running.empty()) {
                running.at(tree->pick(int(running.size())))->endWith(FakeTask::Outcome(tree->pick(3)));
            } else {
                // A pool result that arrived late in the drain above may still
                // have its chain of queued starts on the way: drain again
                // before calling the tree stalled.
                drainEvents();
                if (tree->runningLeaves().empty() && !tree->jobRunning()) {
                    ASSERT_TRUE(tree->root->hasEnded()) << "the tree stalled with nothing running";
                }
            }
            // Bounds the loop, so that a tree that never ends fails the test instead of hanging
            // it.
            ASSERT_LT(step, 10000);
        }
        // The pointer is null if the tree was destroyed mid-run; then there are no states left to
        // compare.
        if (tree) {
            drainEvents();
            tree->checkQuiet();
            EXPECT_EQ(tree->ends.value(tree->root), 1);
            for (TaskSpecification* t : tree->all)
                EXPECT_NE(t->m_state, TaskSpecification::TASK_RUNNING) << "still running after the root ended";
        }
        // The order matters: delete the tree, let its jobs run out, then deliver what they queued.
        // Otherwise leftovers of this seed could disturb the next one.
        tree.reset();
        QThreadPool::globalInstance()->waitForDone(-1);
        drainEvents();
        // Stops at the first failing seed, so its trace is not buried under later failures.
        if (testing::Test::HasFailure())
            break;
    }
}
