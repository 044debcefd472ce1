/*
 * Turns the result of a synchronous doOp into the task's end state and signal.
 */
#include "fastfileoptaskspecification.h"

#include "rollbackdatalist.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString& path, RollbackDataList* rollback,
                                                         QObject* parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_rollback(rollback)
    , m_path(path)
{
}

void FastFileOpTaskSpecification::execute()
{
    // Set before doOp, since onOtherTaskCancelled passes an abort on to a running task only.
    m_state = TASK_RUNNING;
    if (doOp())
        setFinished();
    else
        setFailed();
}

void FastFileOpTaskSpecification::addRollbackData(const RollbackData& record)
{
    if (m_rollback)
        m_rollback->add(record);
}
