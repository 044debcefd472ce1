/*
 * Wraps the decompression of one gzip file as a task, created with or without an explicit size
 * limit.
 */
#include "fileunpacktaskspecification_zip.h"

#include "fileunpackfunc_zip.h"

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList* rollback,
                                                                 const QString& src,
                                                                 const QString& dst,
                                                                 QObject* parent, qreal weight)
    : SlowFileOpSpecification(tr("Could not unzip '%1' to '%2'").arg(src, dst), rollback, src, dst,
                              parent, weight)
{
}

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList* rollback,
                                                                 const QString& src,
                                                                 const QString& dst, quint64 maxSize,
                                                                 QObject* parent, qreal weight)
    : FileUnpackTaskSpecification_zip(rollback, src, dst, parent, weight)
{
    // A delegating constructor cannot also initialize members, so the limit is assigned in the
    // body.
    m_maxSize = maxSize;
}

ASyncFunc* FileUnpackTaskSpecification_zip::createFunc()
{
    // The limit counts decoded bytes: with 20000, a first read of 16384 passes and a second of
    // 3617 fails the job.
    return new FileUnpackFunc_Zip(m_src, m_dst, m_maxSize);
}
