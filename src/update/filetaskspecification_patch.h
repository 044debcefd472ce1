#pragma once

#include "slowfileopspecification.h"

// Makes a new file from an old file and an ensemble patch on the thread pool
// (FileFuncPatch). The old file and the patch are only read. maxSize bounds
// the new file (the size that the signed product ini lists); the engine's
// memory is bounded by a small multiple of it and the old file's size.
class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileTaskSpecification_patch(RollbackDataList* rollback, const QString& srcFile, const QString& patchFile,
                                const QString& dstFile, quint64 maxSize, QObject* parent, qreal weight);

public slots:
    ASyncFunc* createFunc() override;

private:
    quint64 m_maxSize;
};
