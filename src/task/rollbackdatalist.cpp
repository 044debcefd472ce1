/*
 * Collects change records in order and undoes them from the end backwards.
 */
#include "rollbackdatalist.h"

void RollbackDataList::add(const RollbackData& record)
{
    m_list.append(record);
}

void RollbackDataList::append(const RollbackDataList& other)
{
    m_list.append(other.m_list);
}

void RollbackDataList::clear()
{
    m_list.clear();
}

bool RollbackDataList::rollbackAll(QObject* receiver)
{
    bool allUndone = true;
    while (!m_list.isEmpty()) {
        // Taken off the list before the undo, so a failed record is not tried again.
        const RollbackData record = m_list.takeLast();
        if (!record.rollback(receiver))
            allUndone = false;
    }
    return allUndone;
}
