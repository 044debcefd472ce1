#pragma once

#include <QRunnable>

class ASyncFunc;

// Carries one job into the thread pool. Owns the job and deletes it in the
// pool thread once its run() has returned and its result has been emitted.
class ASyncRun : public QRunnable
{
public:
    explicit ASyncRun(ASyncFunc* func);
    ~ASyncRun() override;

    void run() override;

private:
    ASyncFunc* m_func;
};
