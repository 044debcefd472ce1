#pragma once

#include <QObject>
#include <QString>

// The blocking half of an asynchronous task: run() executes on a thread of the
// global pool and reports only through the signals below, which reach the task
// through queued connections.
//
// A job that produces a result beyond its bool writes it into storage that it
// shares with its task (a QSharedPointer both hold), never into memory that
// only the task owns: the task tree may be destroyed while the job still runs.
class ASyncFunc : public QObject
{
    Q_OBJECT
public:
    ASyncFunc();
    ~ASyncFunc() override;

    virtual bool run() = 0;

signals:
    void runResult(bool ok);
    void message(QString text);
    void error(QString text);
    void progress(qreal fraction);
};
