/*
 * Hands the base class the old file, the patch and the output path, then supplies the job that
 * builds the output from them.
 */
#include "filetaskspecification_patch.h"

#include "filefuncpatch.h"

#include <QDebug>

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList* rollback, const QString& srcFile,
                                                         const QString& patchFile, const QString& dstFile,
                                                         quint64 maxSize, QObject* parent, qreal weight)
    : SlowFileOpSpecification(tr("Could not patch '%1' to '%2'").arg(srcFile, dstFile), rollback, srcFile,
                              patchFile, dstFile, parent, weight),
      m_maxSize(maxSize)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << srcFile << "patchFile:" << patchFile << "dstFile:" << dstFile;
}

ASyncFunc* FileTaskSpecification_patch::createFunc()
{
    // The patch travels as the second source, so m_src stays the old file; both are only read.
    return new FileFuncPatch(m_src, m_src2, m_dst, m_maxSize);
}
