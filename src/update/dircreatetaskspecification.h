#pragma once

#include "fastfileoptaskspecification.h"

// Creates a folder together with every missing folder above it, outermost
// first, recording one DIR_CREATE per level it created.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    DirCreateTaskSpecification(const QString& path, RollbackDataList* rollback, QObject* parent, qreal weight);

    bool doOp() override;

    bool mkdirRecursive(const QString& path);
};
