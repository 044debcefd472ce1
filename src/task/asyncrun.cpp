#include "asyncrun.h"

#include "asyncfunc.h"
#include "threadhandover.h"

#include <QDebug>

#include <exception>

ASyncRun::ASyncRun(ASyncFunc* func)
    : m_func(func)
{
    setAutoDelete(true);
    // Made last, right before the pool gets it: the job is complete.
    handOver(this);
}

ASyncRun::~ASyncRun()
{
    delete m_func;
}

void ASyncRun::run()
{
    // An exception must not leave the pool thread (that ends the process) nor
    // leave the task waiting for a result: it counts as a failed job.
    takeOver(this);
    bool ok = false;
    try {
        ok = m_func->run();
    } catch (const std::exception& e) {
        qWarning() << "ASyncRun: job failed with an exception:" << e.what();
    } catch (...) {
        qWarning() << "ASyncRun: job failed with an unknown exception";
    }
    handOver(ASyncRun::resultToken());
    emit m_func->runResult(ok);
}
