#pragma once

#include "fastfileoptaskspecification.h"

// Renames a file (never over an existing one), creating the folder of the new
// name when it is missing, and records the rename.
class FileRenameTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    FileRenameTaskSpecification(const QString& from, const QString& to, RollbackDataList* rollback, QObject* parent,
                                qreal weight);

    QString m_from;

    bool doOp() override;
};
