#pragma once

#include "slowfileopspecification.h"

// Unpacks one LZMA2 packed file on the thread pool (FileUnpackFunc_lzma2).
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList* rollback, const QString& src,
                                      const QString& dst, QObject* parent, qreal weight);

public slots:
    ASyncFunc* createFunc() override;
};
