#pragma once

#include "slowfileopspecification.h"

// Unpacks one LZMA2 packed file on the thread pool (FileUnpackFunc_lzma2).
// maxSize bounds the unpacked file: a small fixed bound for a file that is
// not verified yet (the product ini), the size that the signed product ini
// lists for every other file.
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList* rollback, const QString& src,
                                      const QString& dst, quint64 maxSize, QObject* parent,
                                      qreal weight);

public slots:
    ASyncFunc* createFunc() override;

private:
    quint64 m_maxSize;
};
