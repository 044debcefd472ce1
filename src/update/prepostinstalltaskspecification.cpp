/*
 * Wraps one install command as a task: createFunc() makes the job and wires its reboot signal, and
 * runDone() turns the job's result into the task's final state. The command pointer is read when
 * the job is made, so it must be valid until then; the job keeps its own copy.
 */
#include "prepostinstalltaskspecification.h"

#include "prepostinstallfunc.h"
#include "rebootrequest.h"

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const InstallCommand* command,
                                                                 Configuration* cfg, QObject* parent,
                                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_command(command)
    , m_config(cfg)
{
}

ASyncFunc* PrePostInstallTaskSpecification::createFunc()
{
    auto* func = new PrePostInstallFunc(m_command, m_config);
    // The job emits from its pool thread; the queued connection has the request delivered on the
    // thread where the RebootRequest object lives, without holding up the job.
    connect(func, &PrePostInstallFunc::reboot_with_confirmation, RebootRequest::instance(),
            &RebootRequest::rebootWithConfirmation, Qt::QueuedConnection);
    return func;
}

void PrePostInstallTaskSpecification::runDone(bool ok)
{
    // ok is also true for an optional command that failed, so that failure finishes the task
    // normally.
    if (ok)
        setFinished();
    else
        setFailed();
}
