/*
 * Runs an ASyncFunc once, emits its result, and deletes it when destroyed.
 */
#include "asyncrun.h"

#include "asyncfunc.h"

ASyncRun::ASyncRun(ASyncFunc* func)
    : m_func(func)
{
    setAutoDelete(true);
}

ASyncRun::~ASyncRun()
{
    delete m_func;
}

void ASyncRun::run()
{
    const bool ok = m_func->run();
    emit m_func->runResult(ok);
}
