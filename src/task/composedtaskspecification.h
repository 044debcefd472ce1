#pragma once

#include "taskspecification.h"

#include <QList>

// Inner node of the task tree: runs its subtasks in order, at most
// m_maxParallel at once, and works out its own end state from theirs.
//
// Subtasks may end synchronously inside their execute, cancel or abort, so the
// slots below are re-entered while an outer call is still on the stack; the two
// flags make sure subtasksDone runs once and no subtask is started twice.
class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ComposedTaskSpecification(int maxParallel, QObject* parent, qreal weight);
    ~ComposedTaskSpecification() override;

    QList<TaskSpecification*> m_subtasks; // owned, in the order of addSubtask
    QList<TaskSpecification*> m_pending;  // not started yet
    QList<TaskSpecification*> m_running;  // started, not ended
    QList<TaskSpecification*> m_done;     // ended, in the order of their ends
    int m_maxParallel;
    bool m_subtaskFailed;
    bool m_doneSignalled;

public slots:
    void reset() override;
    void getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active) override;
    void cancel() override;
    void abort(TaskSpecification* cause) override;

    virtual void subtasksDone();
    virtual void connectSubtask(TaskSpecification* subtask);

    void onStartNextTask();
    void onUpdateProgress(qreal progress);
    void onSubTaskFinished(TaskSpecification* task);
    void onSubTaskCanceled(TaskSpecification* task);

signals:
    void startNextTask();

protected:
    // From now on the next subtask starts in the call that ends one (and the
    // first ones in startSubtasks), instead of after a round through the
    // event queue. For a task whose subtasks end inside the handling of
    // other events anyway.
    void startNextTasksDirectly();
    void addSubtask(TaskSpecification* subtask);
    void startSubtasks();
    void deleteSubtasks();
    int evaluateSubtasks() const;

private:
    void signalDone();

    bool m_startsDirectly = false;
};
