#pragma once

#include "slowfileopspecification.h"

// Decompresses one gzip file on the thread pool (FileUnpackFunc_Zip).
class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_zip(RollbackDataList* rollback, const QString& src,
                                    const QString& dst, QObject* parent, qreal weight);

public slots:
    ASyncFunc* createFunc() override;
};
