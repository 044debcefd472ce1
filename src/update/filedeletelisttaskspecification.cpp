/*
 * Turns the delete list into one FileDeleteTaskSpecification per entry and runs them as subtasks.
 * execute builds them from the list as it is at that moment; reset deletes them before the base
 * resets, so a later execute does not add to the old ones.
 */
#include "filedeletelisttaskspecification.h"

#include "configuration.h"
#include "filedeletetaskspecification.h"

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry>* list,
                                                                 Configuration* cfg, QObject* parent,
                                                                 qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_list(list)
    , m_config(cfg)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(tr("Starting deleting files"));
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    const int count = m_list->size();
    QString root = m_config->m_qm7Dir;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    for (const DeleteEntry& entry : qAsConst(*m_list)) {
        // The weights add up to 1: four entries get 0.25 each. An empty list never reaches the
        // division.
        auto* task = new FileDeleteTaskSpecification(false, root + entry.path, entry.recursive, this,
                                                     1.0 / count);
        task->m_stopDir = m_config->m_qm7Dir;
        addSubtask(task);
    }
    m_state = TASK_RUNNING;
    startSubtasks();
}

void FileDeleteListTaskSpecification::reset()
{
    deleteSubtasks();
    ComposedTaskSpecification::reset();
}
