/*
 * Holds the paths and failure text of a task that makes one file, and handles its outcome in
 * runDone. The rollback record or the message comes first, the base class's runDone last.
 */
#include "slowfileopspecification.h"

#include "rollbackdatalist.h"

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failureText, RollbackDataList* rollback,
                                                 const QString& src, const QString& dst, QObject* parent,
                                                 qreal weight)
    : SlowFileOpSpecification(failureText, rollback, src, QString(), dst, parent, weight)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(const QString& failureText, RollbackDataList* rollback,
                                                 const QString& src, const QString& src2, const QString& dst,
                                                 QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_rollback(rollback)
    , m_src(src)
    , m_src2(src2)
    , m_dst(dst)
    , m_failureText(failureText)
{
}

void SlowFileOpSpecification::runDone(bool ok)
{
    // Only a success is recorded: undoing FILE_CREATE deletes m_dst, which would fail with a
    // warning if no file stood there.
    if (ok && m_rollback)
        m_rollback->add(RollbackData(RollbackData::FILE_CREATE, m_dst));
    if (!ok)
        emit message(m_failureText);
    ASyncTaskSpecification::runDone(ok);
}
