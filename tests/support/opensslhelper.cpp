/*
 * Drives the openssl program for key and signature work and adds the small file helpers that go
 * with it. Key making, signing and verifying are argument lists handed to runOpenssl, so their
 * results are files on disk and a bool. Signing and verifying must name the same digest, padding
 * and salt length.
 */
#include "support/opensslhelper.h"

#include <QFile>
#include <QProcess>

#include <cstring>

#include "crypt.h"

namespace testsupport {

bool runOpenssl(const QStringList& args, QString* output)
{
    QProcess p;
    // Merged, so that the text kept from a failed run includes what openssl wrote to standard
    // error.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(30000)) {
        if (output)
            *output = p.errorString();
        return false;
    }
    p.waitForFinished(60000);
    const bool ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && output)
        *output = QString::fromLocal8Bit(p.readAll());
    return ok;
}

bool makeTestKeyPair(const QString& dir, TestKeyPair* pair)
{
    pair->privatePem = dir + "/test_private.pem";
    pair->privateDer = dir + "/test_private.der";
    pair->publicDer = dir + "/test_public.der";
    // The order matters: the later two commands read the PEM file the first one writes, and the
    // chain stops at the first failure. The -traditional option selects PKCS #1 for the private
    // DER file instead of PKCS #8.
    return runOpenssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                       "-pkeyopt", "rsa_keygen_pubexp:65537", "-out", pair->privatePem})
        && runOpenssl({"rsa", "-in", pair->privatePem, "-traditional", "-outform", "DER",
                       "-out", pair->privateDer})
        && runOpenssl({"rsa", "-in", pair->privatePem, "-RSAPublicKey_out", "-outform", "DER",
                       "-out", pair->publicDer});
}

bool signFile(const QString& privatePem, const QString& file, const QString& sigPath)
{
    return runOpenssl({"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                       "rsa_pss_saltlen:8", "-sign", privatePem, "-out", sigPath, file});
}

bool verifyFile(const QString& privatePem, const QString& file, const QString& sigPath)
{
    // With -prverify the private key file is enough, so no public key in PEM form is needed.
    return runOpenssl({"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                       "rsa_pss_saltlen:8", "-prverify", privatePem, "-signature", sigPath,
                       file});
}

QString demoPrivateKeyPem()
{
    return QStringLiteral(QM7_SOURCE_DIR "/keys/demo_private.pem");
}

bool builtInKeyIsDemoKey()
{
    const QByteArray demo = readAll(QStringLiteral(QM7_SOURCE_DIR "/keys/demo_public.der"));
    // The length is compared first, so memcmp stays within both buffers. An unreadable demo key
    // file comes back empty and gives false.
    return !demo.isEmpty() && static_cast<unsigned long>(demo.size()) == crypt_public_key_der_length
        && memcmp(demo.constData(), crypt_public_key, demo.size()) == 0;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // A file that can't be opened gives the same empty result as an empty file.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool writeAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    // A short write counts as failure, not just a failed open.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

} // namespace testsupport
