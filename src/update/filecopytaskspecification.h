#pragma once

#include "slowfileopspecification.h"

// Copies one file on the thread pool (FileCopyFunc).
class FileCopyTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileCopyTaskSpecification(RollbackDataList* rollback, const QString& src, const QString& dst,
                              QObject* parent, qreal weight);

public slots:
    ASyncFunc* createFunc() override;
};
