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

    // What the job wrote is visible to the receiver of its result once that
    // takes this over (for ThreadSanitizer; see threadhandover.h).
    static const void* resultToken()
    {
        static const char token = 0;
        return &token;
    }

private:
    ASyncFunc* m_func;
};
