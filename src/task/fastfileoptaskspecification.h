#pragma once

#include "taskspecification.h"

#include <QString>

class RollbackData;
class RollbackDataList;

// Base of the quick file-system operations: doOp runs synchronously inside
// execute, so the task has ended before execute returns.
class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    FastFileOpTaskSpecification(const QString& path, RollbackDataList* rollback, QObject* parent, qreal weight);

    RollbackDataList* m_rollback; // may be null; not owned
    QString m_path;

public slots:
    void execute() override;

    // The operation itself; true on success.
    virtual bool doOp() = 0;

protected:
    // Records a change that succeeded, when a rollback list was given.
    void addRollbackData(const RollbackData& record);
};
