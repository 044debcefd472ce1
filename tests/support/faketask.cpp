/*
 * Plays a scripted task: execute marks it running, updates the shared counter, emits the start
 * messages and then ends it according to the timing. Every scripted end, whether from end, cancel
 * or abort, goes through endWith, which keeps the counts balanced.
 */
#include "support/faketask.h"

#include <QMetaObject>

FakeTask::FakeTask(const QString& name, Outcome outcome, Timing timing, QObject* parent, qreal weight,
                   FakeTaskCounter* counter)
    : TaskSpecification(parent, weight)
    , m_name(name)
    , m_outcome(outcome)
    , m_timing(timing)
    , m_counter(counter)
{
}

void FakeTask::setDownloadCounters(quint64 received, quint64 total, quint64 delta, bool active)
{
    m_received = received;
    m_total = total;
    m_delta = delta;
    m_active = active;
}

void FakeTask::execute()
{
    ++executeCount;
    m_state = TASK_RUNNING;
    if (m_counter) {
        ++m_counter->started;
        ++m_counter->running;
        // With two tasks running and a third starting, running becomes 3 and so does maxRunning;
        // later ends lower only running.
        m_counter->maxRunning = qMax(m_counter->maxRunning, m_counter->running);
        m_counter->startOrder.append(m_name);
    }
    for (const QString& line : qAsConst(m_startMessages))
        emit message(line);
    if (m_timing == AtOnce)
        end();
    else if (m_timing == Later)
        QMetaObject::invokeMethod(this, [this] { end(); }, Qt::QueuedConnection);
}

void FakeTask::end()
{
    endWith(m_outcome);
}

void FakeTask::endWith(Outcome o)
{
    // A queued end that arrives after a cancel has already ended the task does nothing.
    if (m_state != TASK_RUNNING)
        return;
    ++endCount;
    // Lowered before the state changes, so a task started in response isn't counted as overlapping
    // this one.
    if (m_counter)
        --m_counter->running;
    switch (o) {
    case Succeed:
        setFinished();
        break;
    case Fail:
        setFailed();
        break;
    case Cancel:
        setCanceled();
        break;
    }
}

void FakeTask::react(Reaction r)
{
    if (r == EndFailed)
        endWith(Fail);
    else if (r == EndCanceled)
        endWith(Cancel);
}

void FakeTask::reset()
{
    ++resetCount;
    // A reset bypasses endWith, so a running task gives up its place in the counter here, while
    // m_state still shows it.
    if (m_counter && m_state == TASK_RUNNING)
        --m_counter->running;
    TaskSpecification::reset();
}

void FakeTask::cancel()
{
    ++cancelCount;
    TaskSpecification::cancel();
    if (m_state == TASK_RUNNING)
        react(m_onCancel);
}

void FakeTask::abort(TaskSpecification* cause)
{
    abortCauses.append(cause);
    react(m_onAbort);
}

void FakeTask::getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active)
{
    *received = m_received;
    *total = m_total;
    *delta = m_delta;
    *active = m_active;
}
