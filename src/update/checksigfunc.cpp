/*
 * Checks a file by reading it whole into memory and then comparing its SHA-512 digest or verifying
 * its signature. run picks the method, both methods load their input through readFile, and
 * exceptions from the crypt functions are turned into a false result here. The signature path
 * depends on crypt_init having run, because crypt_verify uses the hash index set there; the digest
 * path does not.
 */
#include "checksigfunc.h"

#include <QDebug>
#include <QFile>

#include <limits>

#include "crypt.h"

namespace {

// The whole file goes into one QByteArray, which holds less than 2 GiB.
constexpr qint64 kMaxCheckedFileSize = std::numeric_limits<int>::max() - 64;

// Frees the key on every way out of the check.
struct KeyGuard
{
    rsa_key* key;
    ~KeyGuard() { rsa_free(key); }
};

} // namespace

CheckSigFunc::CheckSigFunc(const QString& file, const QString& expectedHash)
    : m_file(file)
    , m_expectedHash(expectedHash)
{
}

bool CheckSigFunc::run()
{
    // An empty expected hash selects the signature check; it does not mean that the file goes
    // unchecked.
    return m_expectedHash.isEmpty() ? checkRSA() : checkSHA512();
}

bool CheckSigFunc::checkSHA512()
{
    QByteArray content;
    if (!readFile(m_file, content))
        return false;
    // LibTomCrypt's SHA-512 runs about twice as fast as QCryptographicHash's,
    // and every downloaded and installed file passes through here.
    unsigned char raw[64];
    try {
        crypt_sha512(reinterpret_cast<const unsigned char*>(content.constData()),
                     static_cast<unsigned long>(content.size()), raw);
    } catch (const crypt_exception& e) {
        qDebug() << "SHA512 check failed, caught exception" << e.what();
        return false;
    }
    // fromRawData wraps raw without copying, which is enough because toHex builds its own
    // 128-character result at once.
    const QString digest = QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(raw), sizeof(raw)).toHex());
    const bool ok = m_expectedHash.compare(digest, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << m_expectedHash << digest << "=>" << (ok ? "true" : "false");
    return ok;
}

bool CheckSigFunc::checkRSA()
{
    QByteArray content;
    if (!readFile(m_file, content)) {
        qDebug() << "RSA check failed, could not read" << m_file;
        return false;
    }
    const QString sigPath = m_file + ".sig";
    QByteArray signature;
    if (!readFile(sigPath, signature)) {
        qDebug() << "RSA check failed, could not read" << sigPath;
        return false;
    }
    try {
        rsa_key key;
        crypt_import_key(&key, crypt_public_key, CRYPT_PUBLIC_KEY_SIZE);
        // Set up only after the import succeeded: a failed import throws before there is a key to
        // free. Declared after key, the guard is also destroyed before it.
        KeyGuard guard{&key};
        // A signature that does not match gives false, a malformed one throws; both end as a
        // failed check.
        const bool ok = crypt_verify(
            &key, reinterpret_cast<const unsigned char*>(content.constData()), content.size(),
            reinterpret_cast<const unsigned char*>(signature.constData()), signature.size());
        qDebug() << "RSA check" << (ok ? "true" : "false");
        return ok;
    } catch (const crypt_exception& e) {
        qDebug() << "RSA check failed, caught exception" << e.what();
        return false;
    }
}

bool CheckSigFunc::readFile(const QString& path, QByteArray& out)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(tr("Could not open file %1 for reading").arg(path));
        return false;
    }
    const qint64 size = file.size();
    // The upper bound also keeps the cast to int below exact.
    if (size < 0 || size > kMaxCheckedFileSize) {
        emit message(tr("could not read file %1 correctly").arg(path));
        return false;
    }
    out.resize(static_cast<int>(size));
    qint64 got = 0;
    // One read may deliver less than asked for, so reading goes on until size bytes are there, or
    // an error or the end of the file stops it.
    while (got < size) {
        const qint64 n = file.read(out.data() + got, size - got);
        if (n <= 0)
            break;
        got += n;
    }
    // Catches a file that shrank after size() or failed midway; out is then only partly filled and
    // must not be used.
    if (got != size) {
        emit message(tr("could not read file %1 correctly").arg(path));
        return false;
    }
    file.close();
    return true;
}
