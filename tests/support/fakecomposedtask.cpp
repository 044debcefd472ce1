/*
 * Counts the calls to execute and subtasksDone. The running state is set before the subtasks
 * start, as one may end immediately.
 */
#include "support/fakecomposedtask.h"

FakeComposedTask::FakeComposedTask(int maxParallel, QObject* parent, qreal weight)
    : ComposedTaskSpecification(maxParallel, parent, weight)
{
}

void FakeComposedTask::execute()
{
    ++executeCount;
    m_state = TASK_RUNNING;
    startSubtasks();
}

void FakeComposedTask::subtasksDone()
{
    ++subtasksDoneCount;
    ComposedTaskSpecification::subtasksDone();
}
