/*
 * Wraps the unpacking of one LZMA2 container as a task: the constructor keeps the size limit, and
 * createFunc hands it to the job.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include "fileunpackfunc_lzma2.h"

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList* rollback,
                                                                     const QString& src,
                                                                     const QString& dst,
                                                                     quint64 maxSize,
                                                                     QObject* parent, qreal weight)
    : SlowFileOpSpecification(tr("Could not unpack '%1' to '%2'").arg(src, dst), rollback, src, dst,
                              parent, weight),
      m_maxSize(maxSize)
{
}

ASyncFunc* FileUnpackTaskSpecification_lzma2::createFunc()
{
    // A container declaring exactly m_maxSize bytes is within the bound; one byte more fails
    // before decoding.
    return new FileUnpackFunc_lzma2(m_src, m_dst, m_maxSize);
}
