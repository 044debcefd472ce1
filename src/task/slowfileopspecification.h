#pragma once

#include "asynctaskspecification.h"

#include <QString>

class RollbackDataList;

// Base of the asynchronous tasks that produce one output file (copy, unpack,
// patch). On success the output is recorded as created, so that a rollback
// deletes it; on failure the failure text becomes a message line.
class SlowFileOpSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    SlowFileOpSpecification(const QString& failureText, RollbackDataList* rollback, const QString& src,
                            const QString& dst, QObject* parent, qreal weight);
    SlowFileOpSpecification(const QString& failureText, RollbackDataList* rollback, const QString& src,
                            const QString& src2, const QString& dst, QObject* parent, qreal weight);

    RollbackDataList* m_rollback; // may be null; not owned
    QString m_src;
    QString m_src2;
    QString m_dst;
    QString m_failureText;

public slots:
    void runDone(bool ok) override;
};
