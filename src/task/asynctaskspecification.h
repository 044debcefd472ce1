#pragma once

#include "taskspecification.h"

class ASyncFunc;

// Leaf task whose work runs on QThreadPool::globalInstance(): execute creates a
// job, starts it and returns; the task ends when the job's result arrives.
// Cancel and abort do not stop a job; its result is still taken.
class ASyncTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    ASyncTaskSpecification(QObject* parent, qreal weight);
    ~ASyncTaskSpecification() override;

public slots:
    void execute() override;
    void reset() override;

    // Creates the job: a new ASyncFunc without Qt parent holding copies of
    // everything it needs (and shared ownership of any result storage).
    virtual ASyncFunc* createFunc() = 0;
    virtual void connectFunc(ASyncFunc* func);
    virtual void runDone(bool ok);

    void onRunResult(bool ok);
    void onProgress(qreal fraction);
};
