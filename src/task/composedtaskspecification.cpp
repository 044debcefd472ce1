#include "composedtaskspecification.h"

#include <QCoreApplication>
#include <QEvent>

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, QObject* parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_maxParallel(maxParallel)
    , m_subtaskFailed(false)
    , m_doneSignalled(false)
{
    connect(this, &ComposedTaskSpecification::startNextTask, this,
            &ComposedTaskSpecification::onStartNextTask, Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    deleteSubtasks();
}

void ComposedTaskSpecification::startNextTasksDirectly()
{
    disconnect(this, &ComposedTaskSpecification::startNextTask, this,
               &ComposedTaskSpecification::onStartNextTask);
    connect(this, &ComposedTaskSpecification::startNextTask, this,
            &ComposedTaskSpecification::onStartNextTask, Qt::DirectConnection);
    m_startsDirectly = true;
}

void ComposedTaskSpecification::addSubtask(TaskSpecification* subtask)
{
    m_subtasks.append(subtask);
    m_pending.append(subtask);
    connectSubtask(subtask);
    onUpdateProgress(0);
}

void ComposedTaskSpecification::connectSubtask(TaskSpecification* subtask)
{
    connect(subtask, &TaskSpecification::finished, this, &ComposedTaskSpecification::onSubTaskFinished);
    connect(subtask, &TaskSpecification::canceled, this, &ComposedTaskSpecification::onSubTaskCanceled);
    connect(subtask, &TaskSpecification::error, this, &TaskSpecification::error);
    connect(subtask, &TaskSpecification::updateProgress, this, &ComposedTaskSpecification::onUpdateProgress);
    connect(subtask, &TaskSpecification::message, this, &TaskSpecification::message);
    connect(this, &TaskSpecification::otherTaskCancelled, subtask, &TaskSpecification::onOtherTaskCancelled);
}

void ComposedTaskSpecification::startSubtasks()
{
    // A new run: the subclasses' reset (deleteSubtasks and the plain task
    // reset) leaves the run flags of an earlier run set, and start requests
    // still queued from it would start subtasks beyond m_maxParallel.
    m_subtaskFailed = false;
    m_doneSignalled = false;
    // Direct start requests leave nothing queued (and going through the
    // thread's whole queue for nothing costs more than starting a subtask).
    if (!m_startsDirectly)
        QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    m_state = TASK_RUNNING;
    const int n = qMin(m_maxParallel, m_pending.size());
    if (n <= 0) {
        // Nothing to run: end inside the caller's execute. Marking the end as
        // signalled keeps any later start request from ending the task again.
        m_doneSignalled = true;
        subtasksDone();
        return;
    }
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

void ComposedTaskSpecification::onStartNextTask()
{
    if (m_state != TASK_RUNNING)
        return; // a start request left over from a run that has ended or was reset
    if (!m_pending.isEmpty() && !m_subtaskFailed && !m_cancelRequested) {
        TaskSpecification* next = m_pending.takeFirst();
        m_running.append(next);
        next->execute();
        return;
    }
    if (m_running.isEmpty())
        signalDone();
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification* task)
{
    if (!m_running.removeOne(task))
        return; // not one of ours that is running: a second end must not count twice
    m_done.append(task);
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification* task)
{
    if (!m_running.removeOne(task))
        return;
    m_done.append(task);
    if (!m_subtaskFailed) {
        m_subtaskFailed = true;
        emit otherTaskCancelled(task);
    }
    if (m_running.isEmpty())
        signalDone();
}

void ComposedTaskSpecification::signalDone()
{
    if (m_doneSignalled)
        return;
    m_doneSignalled = true;
    subtasksDone();
}

void ComposedTaskSpecification::subtasksDone()
{
    const int r = evaluateSubtasks();
    if (r == TASK_CANCELED)
        setCanceled();
    else if (r == TASK_FINISHED)
        setFinished();
    else
        setFailed();
}

int ComposedTaskSpecification::evaluateSubtasks() const
{
    if (m_subtasks.isEmpty())
        return TASK_FINISHED;
    bool allFinished = true;
    bool someCanceled = false;
    for (const TaskSpecification* t : m_subtasks) {
        if (t->m_state == TASK_FAILED)
            return TASK_FAILED;
        if (t->m_state == TASK_CANCELED)
            someCanceled = true;
        if (t->m_state != TASK_FINISHED)
            allFinished = false;
    }
    if (someCanceled)
        return TASK_CANCELED;
    if (allFinished)
        return TASK_FINISHED;
    if (m_cancelRequested)
        return TASK_CANCELED;
    return m_subtaskFailed ? TASK_FAILED : TASK_RUNNING;
}

void ComposedTaskSpecification::onUpdateProgress(qreal /*progress*/)
{
    qreal sum = 0;
    for (const TaskSpecification* t : qAsConst(m_subtasks))
        sum += t->m_progress;
    setProgress(sum);
}

void ComposedTaskSpecification::getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active)
{
    *active = false;
    const QList<TaskSpecification*> subtasks = m_subtasks;
    for (TaskSpecification* t : subtasks) {
        quint64 r = 0, tot = 0, d = 0;
        bool a = false;
        t->getDownloadProgress(&r, &tot, &d, &a);
        if (a)
            *active = true;
        *delta += d;
        if (tot != 0) {
            *received += r;
            *total += tot;
        }
    }
}

void ComposedTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_state != TASK_RUNNING)
        return;
    // Subtasks may end, and the lists change, while we go through them.
    const QList<TaskSpecification*> subtasks = m_subtasks;
    for (TaskSpecification* t : subtasks)
        t->cancel();
}

void ComposedTaskSpecification::abort(TaskSpecification* cause)
{
    emit otherTaskCancelled(cause);
}

void ComposedTaskSpecification::reset()
{
    for (TaskSpecification* t : qAsConst(m_subtasks))
        t->reset();
    m_pending = m_subtasks;
    m_running.clear();
    m_done.clear();
    m_subtaskFailed = false;
    m_doneSignalled = false;
    TaskSpecification::reset();
}

void ComposedTaskSpecification::deleteSubtasks()
{
    for (TaskSpecification* t : qAsConst(m_subtasks)) {
        disconnect(t, nullptr, this, nullptr);
        t->deleteLater();
    }
    m_subtasks.clear();
    m_pending.clear();
    m_running.clear();
    m_done.clear();
}
