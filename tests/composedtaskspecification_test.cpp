/*
 * Checks how a composed task starts its subtasks, passes on cancel and abort, adds up progress and
 * derives its end state from theirs. Scripted fakes stand for the subtasks: they end at once, from
 * the event loop or when a test tells them to, and record starts and abort causes in themselves
 * and in a shared counter. Starts are queued, so a test calls execute and then drains the events
 * before it expects a running subtask. Aborts and ends travel by direct calls, which lets tests
 * check them right after the call that caused them.
 */
#include "composedtaskspecification.h"
#include "support/fakecomposedtask.h"
#include "support/faketask.h"
#include "support/waitfor.h"

#include <QPointer>
#include <QSignalSpy>
#include <QStringList>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Fake = FakeTask;

// Owns one composed task and, through it, the fakes. The root is deleted in the destructor body,
// before the counter the fakes point to goes away.
struct Tree
{
    explicit Tree(int maxParallel, qreal weight = 1.0)
        : root(new FakeComposedTask(maxParallel, nullptr, weight))
    {
    }
    ~Tree() { delete root; }

    // Being a QObject child of the root settles ownership alone; the separate add call is what
    // makes the fake a subtask. The order of the calls gives the index in fakes and the expected
    // start order.
    Fake* add(const QString& name, Fake::Outcome o, Fake::Timing t, qreal weight = 1.0)
    {
        auto* f = new Fake(name, o, t, root, weight, &counter);
        root->add(f);
        fakes.push_back(f);
        return f;
    }
    // Searches in the order of adding and returns null if nothing runs, which the callers take as
    // either ended or stalled.
    Fake* firstRunning() const
    {
        for (Fake* f : fakes)
            if (f->m_state == TaskSpecification::TASK_RUNNING)
                return f;
        return nullptr;
    }
    bool ended() const { return root->hasEnded(); }

    FakeComposedTask* root;
    FakeTaskCounter counter;
    std::vector<Fake*> fakes;
};

} // namespace

TEST(ComposedTask, EmptyFinishesInsideExecute)
{
    Tree tree(2, 0.7);
    QSignalSpy finished(tree.root, &TaskSpecification::finished);
    tree.root->execute();
    // No event has been processed yet, so the end must have come inside execute. Progress jumps to
    // the full weight of 0.7, and the drain further down shows that no second end was queued.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(tree.root->m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_DOUBLE_EQ(tree.root->m_progress, 0.7);
    drainEvents();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(tree.root->subtasksDoneCount, 1);
}

TEST(ComposedTask, NeverRunsMoreThanMaxParallelAndStartsEachOnce)
{
    const Fake::Timing timings[] = {Fake::AtOnce, Fake::Later, Fake::OnDemand};
    for (int maxParallel : {1, 2, 3}) {
        for (Fake::Timing timing : timings) {
            SCOPED_TRACE(testing::Message() << "maxParallel " << maxParallel << " timing " << timing);
            Tree tree(maxParallel);
            for (int i = 0; i < 5; ++i)
                tree.add(QString::number(i), Fake::Succeed, timing);
            QSignalSpy finished(tree.root, &TaskSpecification::finished);
            tree.root->execute();
            EXPECT_EQ(tree.counter.started, 0) << "subtasks start from the event loop";
            // Each round starts what the free slots allow and then ends one fake by hand. With a
            // limit of 3 and fakes ending on demand, 0, 1 and 2 start first, and ending 0 makes
            // room for 3. Fakes that end by themselves may leave nothing running, and then the
            // root must have ended.
            while (!tree.ended()) {
                drainEvents();
                Fake* f = tree.firstRunning();
                if (!f) {
                    ASSERT_TRUE(tree.ended()) << "composed task stalled";
                    break;
                }
                f->end();
            }
            drainEvents();
            EXPECT_LE(tree.counter.maxRunning, maxParallel);
            // Fakes that end inside their own execute need not overlap, so for them the limit is
            // just an upper bound. The other timings must really fill it.
            if (timing != Fake::AtOnce) {
                EXPECT_EQ(tree.counter.maxRunning, maxParallel);
            }
            EXPECT_EQ(tree.counter.startOrder, QStringList({"0", "1", "2", "3", "4"}));
            for (Fake* f : tree.fakes)
                EXPECT_EQ(f->executeCount, 1);
            EXPECT_EQ(finished.count(), 1);
            EXPECT_EQ(tree.root->subtasksDoneCount, 1);
            EXPECT_EQ(tree.root->m_state, TaskSpecification::TASK_FINISHED);
        }
    }
}

TEST(ComposedTask, FailureAbortsRunningSiblingAndStartsNothingMore)
{
    // The outcome of the first subtask is varied to show that it does not matter: the failure of
    // the second decides the end state even if the first then succeeds or is cancelled.
    for (Fake::Outcome firstEnds : {Fake::Succeed, Fake::Fail, Fake::Cancel}) {
        SCOPED_TRACE(testing::Message() << "first ends " << firstEnds);
        Tree tree(2);
        Fake* first = tree.add("first", firstEnds, Fake::OnDemand);
        Fake* second = tree.add("second", Fake::Fail, Fake::OnDemand);
        Fake* third = tree.add("third", Fake::Succeed, Fake::AtOnce);
        Fake* fourth = tree.add("fourth", Fake::Succeed, Fake::AtOnce);
        QSignalSpy canceled(tree.root, &TaskSpecification::canceled);
        tree.root->execute();
        drainEvents();
        // Both slots are taken, so third and fourth are still waiting when the failure comes and
        // must stay idle.
        ASSERT_EQ(tree.counter.running, 2);

        second->end();
        // There is no drain in between, so the abort has to reach the sibling inside the call that
        // ended the failing one. The failing subtask itself gets no abort.
        ASSERT_EQ(first->abortCauses.size(), 1);
        EXPECT_EQ(first->abortCauses.at(0), second);
        EXPECT_TRUE(second->abortCauses.isEmpty());
        EXPECT_FALSE(tree.ended()) << "waits for the running sibling";

        first->end();
        drainEvents();
        EXPECT_EQ(tree.root->m_state, TaskSpecification::TASK_FAILED);
        // A failed root reports through canceled, not finished, and does so once.
        EXPECT_EQ(canceled.count(), 1);
        for (Fake* idle : {third, fourth}) {
            EXPECT_EQ(idle->executeCount, 0);
            EXPECT_EQ(idle->m_state, TaskSpecification::TASK_IDLE);
        }
        // The done list follows the order of ending, not of adding, and leaves out subtasks that
        // never started.
        EXPECT_EQ(tree.root->m_done, QList<TaskSpecification*>({second, first}));
    }
}

TEST(ComposedTask, SiblingsEndingInsideAbortEndTheParentOnce)
{
    Tree tree(3);
    Fake* a = tree.add("a", Fake::Succeed, Fake::OnDemand);
    Fake* b = tree.add("b", Fake::Succeed, Fake::OnDemand);
    Fake* c = tree.add("c", Fake::Fail, Fake::OnDemand);
    // Both siblings end while the root is still handing out the abort, so their end notices come
    // back into it in the middle of its loop. The root must neither end twice nor abort them again
    // because one of them failed.
    a->setOnAbort(Fake::EndFailed);
    b->setOnAbort(Fake::EndCanceled);
    QSignalSpy canceled(tree.root, &TaskSpecification::canceled);
    tree.root->execute();
    drainEvents();
    c->end();
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(tree.root->subtasksDoneCount, 1);
    EXPECT_EQ(tree.root->m_state, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(a->abortCauses.size(), 1);
    EXPECT_EQ(b->abortCauses.size(), 1);
    drainEvents();
    EXPECT_EQ(canceled.count(), 1);
}

TEST(ComposedTask, EndStateFromSubtaskStates)
{
    using T = TaskSpecification;
    // States and flags are set by hand and evaluate is called directly, without events. Failed
    // outranks cancelled, and cancelled outranks finished. A cancel request changes nothing if all
    // subtasks finished or there are none. With an idle subtask left over, the request gives
    // cancelled and the failure flag gives failed. A running subtask keeps the parent running.
    const struct {
        std::vector<int> states;
        bool cancelRequested;
        bool subtaskFailed;
        int expected;
    } cases[] = {
        {{T::TASK_CANCELED, T::TASK_FAILED}, false, true, T::TASK_FAILED},
        {{T::TASK_FAILED, T::TASK_CANCELED}, true, true, T::TASK_FAILED},
        {{T::TASK_FINISHED, T::TASK_CANCELED}, false, true, T::TASK_CANCELED},
        {{T::TASK_FINISHED, T::TASK_FINISHED}, false, false, T::TASK_FINISHED},
        {{T::TASK_FINISHED, T::TASK_FINISHED}, true, false, T::TASK_FINISHED},
        {{T::TASK_FINISHED, T::TASK_IDLE}, true, false, T::TASK_CANCELED},
        {{T::TASK_FINISHED, T::TASK_IDLE}, false, true, T::TASK_FAILED},
        {{T::TASK_FINISHED, T::TASK_RUNNING}, false, false, T::TASK_RUNNING},
        {{}, true, false, T::TASK_FINISHED},
    };
    for (const auto& c : cases) {
        Tree tree(1);
        for (int s : c.states)
            tree.add("x", Fake::Succeed, Fake::OnDemand)->m_state = s;
        tree.root->m_cancelRequested = c.cancelRequested;
        tree.root->m_subtaskFailed = c.subtaskFailed;
        // The pointer difference is the index of the row, which identifies the failing case.
        EXPECT_EQ(tree.root->evaluate(), c.expected) << "case " << (&c - cases);
    }
}

TEST(ComposedTask, UserCancelDuringParallelDownloadsEndsFailed)
{
    // Downloads end cancelled on cancel and failed on abort; the siblings of the
    // first one are aborted before their own cancel arrives.
    Tree tree(3);
    for (const char* name : {"a", "b", "c"}) {
        Fake* f = tree.add(name, Fake::Succeed, Fake::OnDemand);
        f->setOnCancel(Fake::EndCanceled);
        f->setOnAbort(Fake::EndFailed);
    }
    tree.add("pending", Fake::Succeed, Fake::AtOnce);
    QSignalSpy canceled(tree.root, &TaskSpecification::canceled);
    tree.root->execute();
    drainEvents();
    // Everything happens inside this call. The first subtask ends cancelled, which makes the root
    // abort the second and third, and these end failed. When their own cancel comes they have
    // already ended, and their failures turn the user's cancel into a failed root.
    tree.root->cancel();
    EXPECT_EQ(tree.fakes[0]->m_state, TaskSpecification::TASK_CANCELED);
    EXPECT_EQ(tree.fakes[1]->m_state, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(tree.fakes[2]->m_state, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(tree.fakes[3]->m_state, TaskSpecification::TASK_IDLE);
    EXPECT_EQ(tree.root->m_state, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(canceled.count(), 1);
    for (Fake* f : tree.fakes)
        EXPECT_EQ(f->cancelCount, 1) << "every subtask is asked, ended ones included";
}

TEST(ComposedTask, CancelRequestStopsFurtherStartsButNotACompleteRun)
{
    // Two subtasks one after another, both ignoring cancel; the request comes
    // while the first runs (0), between its end and the next start (1), or
    // while the last one runs (2).
    for (int cancelAt : {0, 1, 2}) {
        // With a limit of 1 the second subtask can start only after the first has ended, and that
        // start waits in the event loop. This leaves a gap for case 1 between the end and the
        // drain.
        SCOPED_TRACE(cancelAt);
        Tree tree(1);
        Fake* a = tree.add("a", Fake::Succeed, Fake::OnDemand);
        Fake* b = tree.add("b", Fake::Succeed, Fake::OnDemand);
        tree.root->execute();
        drainEvents();
        if (cancelAt == 0)
            tree.root->cancel();
        a->end();
        if (cancelAt == 1)
            tree.root->cancel();
        drainEvents();
        if (cancelAt == 2) {
            ASSERT_EQ(b->m_state, TaskSpecification::TASK_RUNNING);
            tree.root->cancel();
            b->end();
            drainEvents();
        }
        // In cases 0 and 1 the second subtask never starts, and its idle state makes the root
        // cancelled. In case 2 both have succeeded by the end, so the request has nothing left to
        // stop and the root is finished.
        EXPECT_EQ(b->executeCount, cancelAt == 2 ? 1 : 0);
        EXPECT_EQ(tree.root->m_state,
                  cancelAt == 2 ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_CANCELED);
        EXPECT_EQ(tree.root->subtasksDoneCount, 1);
    }
}

TEST(ComposedTask, CancelWhileNotRunningTouchesNoSubtask)
{
    Tree tree(1);
    Fake* a = tree.add("a", Fake::Succeed, Fake::OnDemand);
    // The request is remembered although nothing runs yet, but it is not handed down to the
    // subtasks.
    tree.root->cancel();
    EXPECT_TRUE(tree.root->m_cancelRequested);
    EXPECT_EQ(a->cancelCount, 0);
}

TEST(ComposedTask, AbortReachesRunningSubtasksOfNestedComposedTasks)
{
    Tree tree(2);
    // The inner task is a child and a subtask of the root, and the deep fake in turn of the inner
    // one, so the abort has to pass through two levels.
    auto* inner = new FakeComposedTask(2, tree.root, 1.0);
    auto* deep = new Fake("deep", Fake::Succeed, Fake::OnDemand, inner, 1.0, &tree.counter);
    inner->add(deep);
    tree.root->add(inner);
    Fake* failing = tree.add("failing", Fake::Fail, Fake::OnDemand);
    tree.root->execute();
    drainEvents();
    ASSERT_EQ(deep->m_state, TaskSpecification::TASK_RUNNING);
    failing->end();
    ASSERT_EQ(deep->abortCauses.size(), 1);
    // The cause handed down is the subtask that failed first, not the composed task in between.
    EXPECT_EQ(deep->abortCauses.at(0), failing);
    // The deep fake has no abort reaction set and runs on until told to end. It then succeeds, so
    // the inner task finishes normally while the root still fails because of the other subtask.
    deep->end();
    drainEvents();
    EXPECT_EQ(inner->m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(tree.root->m_state, TaskSpecification::TASK_FAILED);
}

TEST(ComposedTask, ProgressSumsWeightedSubtasks)
{
    Tree tree(2, 0.5);
    Fake* a = tree.add("a", Fake::Succeed, Fake::OnDemand, 0.6);
    Fake* b = tree.add("b", Fake::Succeed, Fake::OnDemand, 0.6);
    QList<qreal> reported;
    QObject::connect(tree.root, &TaskSpecification::updateProgress, [&](qreal p) { reported << p; });
    tree.root->execute();
    drainEvents();
    // The root scales the weighted sum of its subtasks by its own weight: half of 0.6 is 0.3, and
    // times 0.5 gives 0.15. With the first subtask done it is 0.5 * 0.6 = 0.3.
    a->reportProgress(0.5);
    EXPECT_DOUBLE_EQ(tree.root->m_progress, 0.5 * 0.3);
    a->end();
    EXPECT_DOUBLE_EQ(tree.root->m_progress, 0.5 * 0.6);
    b->end();
    drainEvents();
    // The children weigh 1.2 together: the value passes the weight before the
    // parent's own end sets it to exactly its weight.
    ASSERT_GE(reported.size(), 2);
    // The last two reports are 0.6, from both subtasks being complete, and then 0.5 from the
    // root's own end.
    EXPECT_DOUBLE_EQ(reported.at(reported.size() - 2), 0.5 * 1.2);
    EXPECT_DOUBLE_EQ(reported.last(), 0.5);
    EXPECT_DOUBLE_EQ(tree.root->m_progress, 0.5);
}

TEST(ComposedTask, SumsDownloadCounters)
{
    Tree tree(3);
    tree.add("a", Fake::Succeed, Fake::OnDemand)->setDownloadCounters(10, 100, 5, true);
    tree.add("b", Fake::Succeed, Fake::OnDemand)->setDownloadCounters(7, 0, 3, false);
    tree.add("c", Fake::Succeed, Fake::OnDemand)->setDownloadCounters(20, 50, 0, false);
    quint64 received = 0, total = 0, delta = 0;
    bool active = true;
    tree.root->getDownloadProgress(&received, &total, &delta, &active);
    // The 7 bytes of the second subtask are left out, because its total is 0 and would not balance
    // them: 10 + 20 = 30 of 100 + 50 = 150. Its delta still counts, 5 + 3 = 8, and one active
    // subtask is enough to make the sum active.
    EXPECT_EQ(received, 30u);
    EXPECT_EQ(total, 150u);
    EXPECT_EQ(delta, 8u);
    EXPECT_TRUE(active);

    Tree idle(1);
    idle.add("a", Fake::Succeed, Fake::OnDemand);
    // The flag is still true from the call before, so the function has to write false and not just
    // leave it alone.
    idle.root->getDownloadProgress(&received, &total, &delta, &active);
    EXPECT_FALSE(active);
}

TEST(ComposedTask, RelaysMessagesAndErrors)
{
    Tree tree(1);
    Fake* a = tree.add("a", Fake::Succeed, Fake::OnDemand);
    QSignalSpy messages(tree.root, &TaskSpecification::message);
    QSignalSpy errors(tree.root, &TaskSpecification::error);
    // The tree is never executed, so the relay must be in place from the moment a subtask is
    // added.
    a->say("a line");
    a->complain("a box");
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), "a line");
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(), "a box");
}

TEST(ComposedTask, ResetRunsTheSameSubtasksAgain)
{
    Tree tree(2);
    tree.add("a", Fake::Succeed, Fake::Later);
    tree.add("b", Fake::Fail, Fake::Later);
    tree.root->execute();
    ASSERT_TRUE(waitFor([&] { return tree.ended(); }));
    EXPECT_EQ(tree.root->m_state, TaskSpecification::TASK_FAILED);

    tree.root->reset();
    // This reset keeps the fakes and sets them back to idle along with the root, so the second run
    // uses the same objects.
    EXPECT_EQ(tree.root->m_state, TaskSpecification::TASK_IDLE);
    for (Fake* f : tree.fakes)
        EXPECT_EQ(f->m_state, TaskSpecification::TASK_IDLE);
    // Assigning a new value clears the counter in place; the fakes keep pointing to the same
    // object.
    tree.counter = FakeTaskCounter();
    tree.root->execute();
    ASSERT_TRUE(waitFor([&] { return tree.ended(); }));
    EXPECT_EQ(tree.counter.started, 2);
    // This count runs on over both executions: one end for each run.
    EXPECT_EQ(tree.root->subtasksDoneCount, 2);
}

namespace {

// Builds its subtasks in execute and resets by deleting them, as the composed
// tasks of the update workflow do.
class RebuildingTask : public ComposedTaskSpecification
{
public:
    RebuildingTask(FakeTaskCounter* counter)
        : ComposedTaskSpecification(2, nullptr, 1.0)
        , m_counter(counter)
    {
    }
    // The four subtasks weigh 0.25 each, 1.0 together. They are added before the state changes and
    // the starting begins, since a start with an empty list would count as a finished run.
    void execute() override
    {
        for (int i = 0; i < 4; ++i)
            addSubtask(new Fake(QString::number(i), i == 1 ? secondEnds : Fake::Succeed, Fake::Later, this, 0.25,
                                m_counter));
        m_state = TASK_RUNNING;
        startSubtasks();
    }
    // Deleting the old subtasks has to come with the reset, because execute adds four new ones on
    // each run and would otherwise end up with eight.
    void reset() override
    {
        deleteSubtasks();
        TaskSpecification::reset();
    }
    // Outcome of the subtask with index 1. It is read while execute builds the subtasks, so a
    // change takes effect with the next run.
    Fake::Outcome secondEnds = Fake::Fail;

private:
    FakeTaskCounter* m_counter;
};

} // namespace

TEST(ComposedTask, RebuildingTaskRunsAgainAfterReset)
{
    FakeTaskCounter counter;
    RebuildingTask task(&counter);
    task.execute();
    ASSERT_TRUE(waitFor([&] { return task.hasEnded(); }));
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);

    // The first run fails because of the default outcome. The reset must clear that failure
    // completely, or the second run would not start its subtasks.
    task.reset();
    task.secondEnds = Fake::Succeed;
    counter = FakeTaskCounter();
    task.execute();
    ASSERT_TRUE(waitFor([&] { return task.hasEnded(); }));
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(counter.started, 4);
    EXPECT_LE(counter.maxRunning, 2);
}

TEST(ComposedTask, DestroyingTheTreeDeletesSubtasks)
{
    auto* root = new FakeComposedTask(1, nullptr, 1.0);
    // The guarded pointer turns null when the fake is deleted, which makes the deletion visible
    // without touching freed memory.
    QPointer<Fake> a = new Fake("a", Fake::Succeed, Fake::OnDemand, root);
    root->add(a);
    root->execute();
    drainEvents();
    ASSERT_EQ(a->m_state, TaskSpecification::TASK_RUNNING);
    delete root;
    EXPECT_TRUE(a.isNull());
    // Delivers whatever was still queued when the tree died, which must not reach a deleted task.
    drainEvents();
}

// The second slot is free, yet the other subtask must not start: the first one ends inside its own
// execute, while the root is still starting. A cancelled subtask stops the rest just as a failed
// one does, but leaves the root cancelled instead of failed.
TEST(ComposedTask, SubtaskFailingInsideItsExecuteStopsTheRest)
{
    for (Fake::Outcome o : {Fake::Fail, Fake::Cancel}) {
        Tree tree(2);
        tree.add("a", o, Fake::AtOnce);
        Fake* b = tree.add("b", Fake::Succeed, Fake::AtOnce);
        QSignalSpy canceled(tree.root, &TaskSpecification::canceled);
        tree.root->execute();
        drainEvents();
        EXPECT_EQ(b->executeCount, 0);
        EXPECT_EQ(canceled.count(), 1);
        EXPECT_EQ(tree.root->m_state,
                  o == Fake::Fail ? TaskSpecification::TASK_FAILED : TaskSpecification::TASK_CANCELED);
    }
}

TEST(ComposedTask, EmptyComposedSubtaskEndsInsideItsExecute)
{
    // With a limit of 1 the empty composed task takes the only slot and ends before its execute
    // returns. The root has to notice that early end and free the slot, or the subtask after it
    // would never start and the wait would run out.
    Tree tree(1);
    auto* empty = new FakeComposedTask(1, tree.root, 0.5);
    tree.root->add(empty);
    Fake* after = tree.add("after", Fake::Succeed, Fake::Later, 0.5);
    QSignalSpy finished(tree.root, &TaskSpecification::finished);
    tree.root->execute();
    ASSERT_TRUE(waitFor([&] { return tree.ended(); }));
    EXPECT_EQ(empty->m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(after->executeCount, 1);
    EXPECT_EQ(tree.root->m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(finished.count(), 1);
}
