#pragma once

// Test helpers that make RSA keys and RSA-PSS signatures (SHA-1, salt 8) with
// the openssl command line tool, the way the server side signs product inis.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace testsupport {

// Runs openssl with the arguments; true when it exits with 0. The output of a
// failed run goes to *output when given.
bool runOpenssl(const QStringList& args, QString* output = nullptr);

struct TestKeyPair
{
    QString privatePem;       // PEM private key
    QString privateDer;       // PKCS #1 RSAPrivateKey, DER
    QString publicDer;        // PKCS #1 RSAPublicKey, DER
};

// Makes a 1024-bit key pair (exponent 65537) in dir.
bool makeTestKeyPair(const QString& dir, TestKeyPair* pair);

// Signs file with the private PEM key into sigPath.
bool signFile(const QString& privatePem, const QString& file, const QString& sigPath);

// Verifies sigPath over file with the private PEM key's public half.
bool verifyFile(const QString& privatePem, const QString& file, const QString& sigPath);

// The demo key pair of the repository, whose public half is built in by default.
QString demoPrivateKeyPem();

// True when the built-in key block holds the demo public key, so that files
// signed with demoPrivateKeyPem() pass the updater's RSA check.
bool builtInKeyIsDemoKey();

QByteArray readAll(const QString& path);
bool writeAll(const QString& path, const QByteArray& data);

} // namespace testsupport
