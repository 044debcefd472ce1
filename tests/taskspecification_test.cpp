/*
 * Checks the state, progress and signals of TaskSpecification through two tasks: PlainTask, which
 * keeps the base behaviour and counts aborts, and FakeTask, whose outcome is chosen up front and
 * which the tests here finish with end(). The tests read and set members such as m_state directly
 * and catch signals with lambdas or QSignalSpy. Expected progress is the reported share times the
 * task's weight.
 */
#include "support/faketask.h"
#include "taskspecification.h"

#include <QSignalSpy>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

// A task that keeps every operation of the base.
class PlainTask : public TaskSpecification
{
public:
    using TaskSpecification::TaskSpecification;
    // Only enters the running state, so the task stays there until the test changes it.
    void execute() override { m_state = TASK_RUNNING; }
    int abortCount = 0;
    void abort(TaskSpecification* cause) override
    {
        ++abortCount;
        TaskSpecification::abort(cause);
    }
};

} // namespace

TEST(TaskSpecification, StartsIdleWithItsWeight)
{
    PlainTask t(nullptr, 0.25);
    EXPECT_EQ(t.m_state, TaskSpecification::TASK_IDLE);
    EXPECT_DOUBLE_EQ(t.m_weight, 0.25);
    EXPECT_DOUBLE_EQ(t.m_progress, 0.0);
    EXPECT_FALSE(t.m_cancelRequested);
}

TEST(TaskSpecification, ProgressIsWeightedAndFinishJumpsToWeight)
{
    FakeTask t("t", FakeTask::Succeed, FakeTask::OnDemand, nullptr, 0.5);
    QStringList events;
    QObject::connect(&t, &TaskSpecification::updateProgress,
                     [&](qreal p) { events << QString("progress %1").arg(p); });
    QObject::connect(&t, &TaskSpecification::finished, [&](TaskSpecification* s) {
        EXPECT_EQ(s, &t);
        events << "finished";
    });
    t.execute();
    t.reportProgress(0.3);
    // 0.3 of the weight 0.5 is 0.15; a successful end then jumps to the full 0.5, and that
    // progress signal must come before finished.
    EXPECT_DOUBLE_EQ(t.m_progress, 0.15);
    t.end();
    EXPECT_EQ(events, QStringList({"progress 0.15", "progress 0.5", "finished"}));
    EXPECT_EQ(t.m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_DOUBLE_EQ(t.m_progress, 0.5);
}

TEST(TaskSpecification, FailureAndCancelEmitCanceledAndKeepProgress)
{
    const struct {
        FakeTask::Outcome outcome;
        int state;
    } cases[] = {
        {FakeTask::Fail, TaskSpecification::TASK_FAILED},
        {FakeTask::Cancel, TaskSpecification::TASK_CANCELED},
    };
    for (const auto& c : cases) {
        FakeTask t("t", c.outcome, FakeTask::OnDemand, nullptr, 2.0);
        t.execute();
        t.reportProgress(0.25);
        // The spies are made after reportProgress, so the expected count of 0 covers end() alone.
        QSignalSpy progress(&t, &TaskSpecification::updateProgress);
        QSignalSpy canceled(&t, &TaskSpecification::canceled);
        QSignalSpy finished(&t, &TaskSpecification::finished);
        t.end();
        EXPECT_EQ(t.m_state, c.state);
        EXPECT_EQ(progress.count(), 0);
        EXPECT_EQ(finished.count(), 0);
        // An ASSERT, because the next line reads the first recorded signal and needs it to exist.
        ASSERT_EQ(canceled.count(), 1);
        EXPECT_EQ(canceled.at(0).at(0).value<TaskSpecification*>(), &t);
        // 0.25 of the weight 2.0 is 0.5, which must stay; a jump as on success would give 2.0.
        EXPECT_DOUBLE_EQ(t.m_progress, 0.5);
    }
}

TEST(TaskSpecification, OtherTaskCancelledAbortsOnlyWhileRunningAndOnlyForOthers)
{
    PlainTask other(nullptr, 1.0);
    PlainTask t(nullptr, 1.0);

    t.onOtherTaskCancelled(&other); // idle
    EXPECT_EQ(t.abortCount, 0);

    t.execute();
    t.onOtherTaskCancelled(&t); // itself
    EXPECT_EQ(t.abortCount, 0);
    t.onOtherTaskCancelled(&other);
    EXPECT_EQ(t.abortCount, 1);

    for (int ended : {TaskSpecification::TASK_FINISHED, TaskSpecification::TASK_FAILED,
                      TaskSpecification::TASK_CANCELED}) {
        // Setting the state by hand reaches the ended states without running a task to each end.
        // The count must stay at the 1 from the running case.
        t.m_state = ended;
        t.onOtherTaskCancelled(&other);
    }
    EXPECT_EQ(t.abortCount, 1);
}

TEST(TaskSpecification, BaseReportsNoDownload)
{
    PlainTask t(nullptr, 1.0);
    // The starting values differ from the expected ones, so the checks prove that the base writes
    // all four outputs.
    quint64 received = 7, total = 8, delta = 9;
    bool active = true;
    t.getDownloadProgress(&received, &total, &delta, &active);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(delta, 0u);
    EXPECT_FALSE(active);
}

TEST(TaskSpecification, CancelOnlySetsTheRequest)
{
    PlainTask t(nullptr, 1.0);
    t.execute();
    QSignalSpy canceled(&t, &TaskSpecification::canceled);
    t.cancel();
    // The request flag is the only visible change: the task keeps running and no signal goes out
    // until it acts on the request.
    EXPECT_TRUE(t.m_cancelRequested);
    EXPECT_EQ(t.m_state, TaskSpecification::TASK_RUNNING);
    EXPECT_EQ(canceled.count(), 0);
}

TEST(TaskSpecification, ResetReturnsToIdleFromAnyState)
{
    for (int state : {TaskSpecification::TASK_RUNNING, TaskSpecification::TASK_FINISHED,
                      TaskSpecification::TASK_FAILED, TaskSpecification::TASK_CANCELED}) {
        PlainTask t(nullptr, 0.4);
        t.m_state = state;
        // Progress and the cancel flag are both set first, so that reset has something to clear in
        // each round.
        t.m_progress = 0.4;
        t.cancel();
        QSignalSpy progress(&t, &TaskSpecification::updateProgress);
        t.reset();
        EXPECT_EQ(t.m_state, TaskSpecification::TASK_IDLE);
        EXPECT_FALSE(t.m_cancelRequested);
        EXPECT_DOUBLE_EQ(t.m_progress, 0.0);
        // reset must announce the return to 0 exactly once, so that listeners don't keep the old
        // progress.
        ASSERT_EQ(progress.count(), 1);
        EXPECT_DOUBLE_EQ(progress.at(0).at(0).toReal(), 0.0);
    }
}
