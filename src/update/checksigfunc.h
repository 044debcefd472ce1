#pragma once

#include <QByteArray>
#include <QString>

#include "asyncfunc.h"

// Verifies one file: against an expected SHA-512 digest (hexadecimal, case
// ignored) when one is given, otherwise against the RSA-PSS signature in the
// file of the same name with ".sig" appended, using the built-in public key.
// Runs on a pool thread inside CheckSignatureTaskSpecification, or is called
// directly by whoever needs a check on its own thread.
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT
public:
    CheckSigFunc(const QString& file, const QString& expectedHash);

    bool run() override;

private:
    bool checkSHA512();
    bool checkRSA();
    bool readFile(const QString& path, QByteArray& out);

    QString m_file;
    QString m_expectedHash;
};
