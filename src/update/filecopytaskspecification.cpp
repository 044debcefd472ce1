/*
 * Supplies the copying step to the slow file operation base: the base gets the failure message and
 * both paths, and createFunc makes the FileCopyFunc that copies.
 */
#include "filecopytaskspecification.h"

#include "filecopyfunc.h"

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList* rollback, const QString& src,
                                                     const QString& dst, QObject* parent,
                                                     qreal weight)
    : SlowFileOpSpecification(tr("Could not copy '%1' to '%2'").arg(src, dst), rollback, src, dst,
                              parent, weight)
{
}

ASyncFunc* FileCopyTaskSpecification::createFunc()
{
    return new FileCopyFunc(m_src, m_dst);
}
