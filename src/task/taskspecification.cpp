/*
 * Keeps a task's state, weighted progress and cancel request, and announces its end. The end
 * methods store the state before they emit, because receivers read it inside the signal.
 */
#include "taskspecification.h"

TaskSpecification::TaskSpecification(QObject* parent, qreal weight)
    : QObject(parent)
    , m_cancelRequested(false)
    , m_weight(weight)
    , m_progress(0)
    , m_state(TASK_IDLE)
{
}

TaskSpecification::~TaskSpecification() = default;

void TaskSpecification::reset()
{
    m_cancelRequested = false;
    m_state = TASK_IDLE;
    setProgress(0);
}

void TaskSpecification::getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active)
{
    *received = 0;
    *total = 0;
    *delta = 0;
    *active = false;
}

void TaskSpecification::cancel()
{
    // Only notes the request; m_state stays as it is until a subclass acts on it.
    m_cancelRequested = true;
}

void TaskSpecification::abort(TaskSpecification* /*cause*/)
{
}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification* other)
{
    // The causing task can receive this signal too, as a composed task emits it to all its
    // subtasks.
    if (other != this && m_state == TASK_RUNNING)
        abort(other);
}

void TaskSpecification::setProgress(qreal fraction)
{
    // With weight 4, a fraction of 0.5 is stored as 2.
    m_progress = fraction * m_weight;
    emit updateProgress(m_progress);
}

void TaskSpecification::setFinished()
{
    m_state = TASK_FINISHED;
    m_progress = m_weight;
    emit updateProgress(m_progress);
    emit finished(this);
}

void TaskSpecification::setFailed()
{
    m_state = TASK_FAILED;
    emit canceled(this);
}

void TaskSpecification::setCanceled()
{
    m_state = TASK_CANCELED;
    emit canceled(this);
}
