#pragma once

#include "rollbackdata.h"

#include <QList>

class QObject;

// The changes of one replacement, in the order in which they were made;
// undone newest first.
class RollbackDataList
{
public:
    void add(const RollbackData& record);
    void append(const RollbackDataList& other);
    void clear();

    // Undoes and removes every record, newest first. Every record is tried even
    // after one failed; true only when all succeeded. Empty afterwards.
    bool rollbackAll(QObject* receiver);

    const QList<RollbackData>& records() const { return m_list; }
    int size() const { return m_list.size(); }
    bool isEmpty() const { return m_list.isEmpty(); }

private:
    QList<RollbackData> m_list;
};
