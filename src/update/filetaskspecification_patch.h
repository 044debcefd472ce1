#pragma once

#include "slowfileopspecification.h"

// Makes a new file from an old file and an ensemble patch on the thread pool
// (FileFuncPatch). The old file and the patch are only read.
class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileTaskSpecification_patch(RollbackDataList* rollback, const QString& srcFile, const QString& patchFile,
                                const QString& dstFile, QObject* parent, qreal weight);

public slots:
    ASyncFunc* createFunc() override;
};
