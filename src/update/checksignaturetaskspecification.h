#pragma once

#include <QString>

#include "asynctaskspecification.h"

// Checks one file on the thread pool with CheckSigFunc: its SHA-512 digest
// against m_expectedHash, or its RSA signature file when no digest is given.
// A failed check fails the task when m_fatal is set; otherwise it is only
// reported and the task finishes.
class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    CheckSignatureTaskSpecification(const QString& file, const QString& expectedHash, bool fatal,
                                    QObject* parent, qreal weight);

    QString m_file;
    QString m_expectedHash;
    bool m_fatal;

public slots:
    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;

signals:
    // Emitted before the task changes its own state.
    void checkDone(bool ok, CheckSignatureTaskSpecification* task);
};
