/*
 * Builds one subtask for each command of the list when it is executed and leaves running them to
 * the base class. reset() takes the subtasks away again, so a later execute() builds them anew
 * from the list as it then stands.
 */
#include "prepostinstalllisttaskspecification.h"

#include "prepostinstalltaskspecification.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(QList<InstallCommand>* list,
                                                                         Configuration* cfg,
                                                                         QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_list(list)
    , m_config(cfg)
{
}

void PrePostInstallListTaskSpecification::execute()
{
    if (!m_list->isEmpty())
        emit message(tr("Starting install condition"));
    // Each subtask keeps the address of its element, so the list must not be changed or freed
    // while subtasks exist. An empty list adds none but still goes through startSubtasks().
    for (const InstallCommand& command : qAsConst(*m_list))
        addSubtask(new PrePostInstallTaskSpecification(&command, m_config, this, 0.1));
    m_state = TASK_RUNNING;
    startSubtasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    // Without this a second execute() would add the same commands again behind the old ones.
    deleteSubtasks();
    ComposedTaskSpecification::reset();
}
