/*
 * Runs the list builder as a job that writes to shared storage, then copies the lists to the main
 * task's own in runDone(), so a failed job leaves those untouched.
 */
#include "makedownloadreplacelisttaskspecification.h"

#include "makedownloadreplacelistfunc.h"

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration* cfg, DownloadReplaceList* target, QObject* parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_config(cfg)
    , m_target(target)
    , m_result(QSharedPointer<DownloadReplaceList>::create())
{
}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunc()
{
    return new MakeDownloadReplaceListFunc(m_config, m_result);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    if (ok) {
        // Copied before the base class call, because later tasks read these lists once this one
        // has ended.
        m_target->downloads = m_result->downloads;
        m_target->replaces = m_result->replaces;
        m_target->deletes = m_result->deletes;
        m_target->preInstall = m_result->preInstall;
        m_target->postInstall = m_result->postInstall;
    }
    ASyncTaskSpecification::runDone(ok);
}
