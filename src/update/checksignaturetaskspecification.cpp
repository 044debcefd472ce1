/*
 * Supplies the check to run and turns its result into a task state. createFunc builds the
 * CheckSigFunc from the stored file and hash, and runDone takes its result, reports it through
 * checkDone and then ends the task.
 */
#include "checksignaturetaskspecification.h"

#include <QDebug>

#include "checksigfunc.h"

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString& file,
                                                                 const QString& expectedHash,
                                                                 bool fatal, QObject* parent,
                                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_file(file)
    , m_expectedHash(expectedHash)
    , m_fatal(fatal)
{
}

ASyncFunc* CheckSignatureTaskSpecification::createFunc()
{
    return new CheckSigFunc(m_file, m_expectedHash);
}

void CheckSignatureTaskSpecification::runDone(bool ok)
{
    // A result that arrives when the task is no longer running is dropped without a signal.
    if (m_state != TASK_RUNNING)
        return;
    if (ok) {
        emit checkDone(true, this);
        setFinished();
        return;
    }
    qDebug() << "Signature check failed for" << m_file;
    emit message(tr("Signature check failed for %1").arg(m_file));
    emit checkDone(false, this);
    // A receiver of checkDone may have ended or reset the task meanwhile.
    if (m_state != TASK_RUNNING)
        return;
    // Non-fatal failures finish the task normally, so a caller learns of them only through message
    // and checkDone(false).
    if (m_fatal)
        setFailed();
    else
        setFinished();
}
