#include "asynctaskspecification.h"

#include "asyncfunc.h"
#include "asyncrun.h"
#include "threadhandover.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThreadPool>

ASyncTaskSpecification::ASyncTaskSpecification(QObject* parent, qreal weight)
    : TaskSpecification(parent, weight)
{
}

ASyncTaskSpecification::~ASyncTaskSpecification() = default;

void ASyncTaskSpecification::execute()
{
    ASyncFunc* func = createFunc();
    connectFunc(func);
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
    m_state = TASK_RUNNING;
}

void ASyncTaskSpecification::connectFunc(ASyncFunc* func)
{
    connect(func, &ASyncFunc::runResult, this, &ASyncTaskSpecification::onRunResult, Qt::QueuedConnection);
    connect(func, &ASyncFunc::message, this, &TaskSpecification::message, Qt::QueuedConnection);
    connect(func, &ASyncFunc::error, this, &TaskSpecification::error, Qt::QueuedConnection);
    connect(func, &ASyncFunc::progress, this, &ASyncTaskSpecification::onProgress, Qt::QueuedConnection);
}

void ASyncTaskSpecification::reset()
{
    QThreadPool::globalInstance()->waitForDone(-1);
    // The finished job's result and lines are still queued for us; they belong
    // to the run that is being reset and must not end or steer the next one.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    TaskSpecification::reset();
}

void ASyncTaskSpecification::runDone(bool ok)
{
    if (m_state != TASK_RUNNING)
        return;
    if (ok)
        setFinished();
    else
        setFailed();
}

void ASyncTaskSpecification::onRunResult(bool ok)
{
    // A result that arrives after the task has ended (a subclass that ends on
    // cancel or abort, a reset) is dropped here, so no override of runDone can
    // end the task a second time or record work for a task that is over.
    takeOver(ASyncRun::resultToken());
    if (m_state != TASK_RUNNING)
        return;
    runDone(ok);
}

void ASyncTaskSpecification::onProgress(qreal fraction)
{
    if (m_state != TASK_RUNNING)
        return;
    setProgress(fraction);
}
