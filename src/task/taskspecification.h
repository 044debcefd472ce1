#pragma once

#include <QObject>
#include <QString>

// Base of every node of the update task tree.
//
// A task ends by entering one of the end states and emitting `finished`
// (success) or `canceled` (failure and cancellation alike); receivers tell the
// two apart by reading `m_state`. All of a task's operations run on the thread
// it lives in (the UI thread).
class TaskSpecification : public QObject
{
    Q_OBJECT
public:
    enum State {
        TASK_IDLE = 0,
        TASK_RUNNING = 1,
        TASK_FINISHED = 2,
        TASK_FAILED = 3,
        TASK_CANCELED = 4
    };

    TaskSpecification(QObject* parent, qreal weight);
    ~TaskSpecification() override;

    // Read directly by the classes that drive tasks (composed tasks, the engine).
    bool m_cancelRequested;
    qreal m_weight;
    qreal m_progress; // already multiplied by m_weight: 0 .. m_weight
    int m_state;

    bool isRunning() const { return m_state == TASK_RUNNING; }
    bool hasEnded() const
    {
        return m_state == TASK_FINISHED || m_state == TASK_FAILED || m_state == TASK_CANCELED;
    }

public slots:
    virtual void execute() = 0;
    virtual void reset();
    virtual void getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active);
    virtual void cancel();
    virtual void abort(TaskSpecification* cause);

    void onOtherTaskCancelled(TaskSpecification* other);

signals:
    void finished(TaskSpecification* task);
    void canceled(TaskSpecification* task);
    void error(QString text);
    void updateProgress(qreal progress);
    void message(QString text);
    void otherTaskCancelled(TaskSpecification* cause);

protected:
    void setProgress(qreal fraction);
    void setFinished();
    void setFailed();
    void setCanceled();
};
