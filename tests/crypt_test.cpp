// The cryptographic wrapper: RSA-PSS (SHA-1, salt 8) against keys and
// signatures made by openssl, the built-in key block, key files.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypt.h"
#include "support/opensslhelper.h"

using namespace testsupport;

namespace {

// Gives each test an initialised library and a temporary folder that is deleted afterwards. The
// key pair and signed message stay empty until a test calls makeSignedMessage(), so tests that
// don't need openssl don't pay for it.
class CryptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to come before any other call, since it caches the hash and generator indices that
        // InitCachesTableIndices checks.
        crypt_init();
        ASSERT_TRUE(dir.isValid());
    }

    // The pointer is borrowed from the array and holds only while that array lives unchanged.
    static const unsigned char* bytes(const QByteArray& a)
    {
        return reinterpret_cast<const unsigned char*>(a.constData());
    }

    // A verification that throws counts as a failed one, as in the RSA check.
    static bool verifies(rsa_key* key, const QByteArray& msg, const QByteArray& sig)
    {
        try {
            return crypt_verify(key, bytes(msg), msg.size(), bytes(sig), sig.size());
        } catch (const crypt_exception& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test. An
            // exception from any other step fails the test and is not mistaken for a bad
            // signature.
            EXPECT_EQ(std::string(e.what()).rfind("rsa_verify_hash: ", 0), 0u) << e.what();
            return false;
        }
    }

    // The key comes back through a pointer because ASSERT macros need a function returning void.
    // After a successful import the caller owns the key and has to call rsa_free().
    void importDer(rsa_key* key, const QString& path)
    {
        const QByteArray der = readAll(path);
        ASSERT_FALSE(der.isEmpty());
        crypt_import_key(key, bytes(der), der.size());
    }

    // A message file, a test key pair and an openssl signature over the file.
    void makeSignedMessage()
    {
        ASSERT_TRUE(makeTestKeyPair(dir.path(), &pair));
        // Repeated to 40 times 26 bytes, 1040 in all, so the message is much longer than the
        // 128-byte signature.
        message = QByteArray("[files]\nsome/file=0123 42\n").repeated(40);
        messagePath = dir.filePath("message.ini");
        ASSERT_TRUE(writeAll(messagePath, message));
        ASSERT_TRUE(signFile(pair.privatePem, messagePath, messagePath + ".sig"));
        signature = readAll(messagePath + ".sig");
        // 128 bytes is the size of a 1024-bit modulus. The flipped positions up to 127 below
        // depend on it.
        ASSERT_EQ(signature.size(), 128);
    }

    QTemporaryDir dir;
    TestKeyPair pair;
    QByteArray message;
    QString messagePath;
    QByteArray signature;
};

TEST_F(CryptTest, InitCachesTableIndices)
{
    EXPECT_EQ(crypt_hash_idx, find_hash("sha1"));
    EXPECT_EQ(crypt_prng_idx, find_prng("sprng"));
    // The find functions return -1 for an unregistered name, so the comparisons above would also
    // hold if both sides had failed.
    EXPECT_GE(crypt_hash_idx, 0);
    EXPECT_GE(crypt_prng_idx, 0);
    crypt_init(); // a second call changes nothing
    EXPECT_EQ(crypt_hash_idx, find_hash("sha1"));
}

TEST_F(CryptTest, CheckThrowsWithLibraryText)
{
    EXPECT_NO_THROW(crypt_check("anything", CRYPT_OK));
    try {
        crypt_check("rsa_import", CRYPT_INVALID_PACKET);
        FAIL() << "no exception";
    } catch (const crypt_exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("rsa_import: ") + error_to_string(CRYPT_INVALID_PACKET));
    }
}

TEST_F(CryptTest, OpensslSignatureVerifiesAndChangedMessageDoesNot)
{
    makeSignedMessage();
    rsa_key key;
    importDer(&key, pair.publicDer);
    EXPECT_TRUE(crypt_verify(&key, bytes(message), message.size(), bytes(signature),
                             signature.size()));

    QByteArray changed = message;
    // Byte 17 is the "=" after "some/file", which becomes "<". The length stays the same, so only
    // the hash can reveal the change.
    changed[17] = changed[17] ^ 0x01;
    // Starts as true so that the check below fails unless the call really stored false. A
    // well-formed signature over another message is reported by the return value, not by an
    // exception.
    bool ok = true;
    EXPECT_NO_THROW(ok = crypt_verify(&key, bytes(changed), changed.size(), bytes(signature),
                                      signature.size()));
    EXPECT_FALSE(ok);
    rsa_free(&key);
}

TEST_F(CryptTest, FlippedSignatureByteNeverVerifies)
{
    makeSignedMessage();
    rsa_key key;
    importDer(&key, pair.publicDer);
    // First, an inner and the last byte of the 128. Depending on the position the library may
    // return false or raise an error, and verifies() accepts both as a rejection.
    for (int pos : {0, 40, 127}) {
        QByteArray bad = signature;
        bad[pos] = bad[pos] ^ 0x80;
        EXPECT_FALSE(verifies(&key, message, bad)) << "byte " << pos;
    }
    rsa_free(&key);
}

TEST_F(CryptTest, ShortSignatureThrowsWithLibraryError)
{
    makeSignedMessage();
    rsa_key key;
    importDer(&key, pair.publicDer);
    try {
        // With 127 bytes in place of 128 the signature is malformed and not merely wrong, so this
        // throws where a changed message returns false.
        crypt_verify(&key, bytes(message), message.size(), bytes(signature), signature.size() - 1);
        FAIL() << "no exception";
    } catch (const crypt_exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("rsa_verify_hash: ") + error_to_string(CRYPT_INVALID_PACKET));
    }
    rsa_free(&key);
}

TEST_F(CryptTest, SignatureFromCryptSignVerifiesWithOpenssl)
{
    makeSignedMessage();
    rsa_key key;
    importDer(&key, pair.privateDer);
    unsigned char sig[512];
    // Goes in as the capacity of the buffer and comes back as the length written, 512 and then
    // 128.
    unsigned long sigLength = sizeof(sig);
    crypt_sign(&key, bytes(message), message.size(), sig, &sigLength);
    ASSERT_EQ(sigLength, 128u);
    EXPECT_TRUE(crypt_verify(&key, bytes(message), message.size(), sig, sigLength));
    const QString sigPath = dir.filePath("own.sig");
    ASSERT_TRUE(writeAll(sigPath, QByteArray(reinterpret_cast<const char*>(sig), sigLength)));
    EXPECT_TRUE(verifyFile(pair.privatePem, messagePath, sigPath));
    rsa_free(&key);
}

TEST_F(CryptTest, BuiltInKeyBlockImportsWithAndWithoutFiller)
{
    ASSERT_GT(crypt_public_key_der_length, 0u);
    ASSERT_LE(crypt_public_key_der_length, CRYPT_PUBLIC_KEY_SIZE);
    // Importing the whole block must work as well as importing the exact DER length: the parser
    // follows the length stored in the DER and ignores the zeros behind it.
    for (unsigned long length : {CRYPT_PUBLIC_KEY_SIZE, crypt_public_key_der_length}) {
        rsa_key key;
        ASSERT_NO_THROW(crypt_import_key(&key, crypt_public_key, length)) << length;
        EXPECT_EQ(key.type, PK_PUBLIC);
        EXPECT_EQ(rsa_get_size(&key), 128);
        rsa_free(&key);
    }
    for (unsigned long i = crypt_public_key_der_length; i < CRYPT_PUBLIC_KEY_SIZE; ++i)
        ASSERT_EQ(crypt_public_key[i], 0) << i;
}

TEST_F(CryptTest, DemoPrivateKeySignsForBuiltInKey)
{
    // The demo private key fits only the demo public key, so a build with another key skips this
    // test and does not fail.
    if (!builtInKeyIsDemoKey())
        GTEST_SKIP() << "QM7_PUBLIC_KEY_DER is not the demo key";
    makeSignedMessage();
    // Written under its own name, which leaves the fixture's signature from the other key
    // available for the negative check below.
    ASSERT_TRUE(signFile(demoPrivateKeyPem(), messagePath, messagePath + ".demo.sig"));
    const QByteArray sig = readAll(messagePath + ".demo.sig");
    rsa_key key;
    crypt_import_key(&key, crypt_public_key, CRYPT_PUBLIC_KEY_SIZE);
    EXPECT_TRUE(crypt_verify(&key, bytes(message), message.size(), bytes(sig), sig.size()));
    // A signature from another key is no good for the built-in one.
    EXPECT_FALSE(verifies(&key, message, signature));
    rsa_free(&key);
}

TEST_F(CryptTest, ExportedKeysLoadBackAndWork)
{
    rsa_key key;
    crypt_make_key(&key);
    EXPECT_EQ(rsa_get_size(&key), 128);
    const QByteArray priv = dir.filePath("key.private").toUtf8();
    const QByteArray pub = dir.filePath("key.public").toUtf8();
    crypt_export_key(&key, PK_PRIVATE, priv.constData());
    crypt_export_key(&key, PK_PUBLIC, pub.constData());
    // Both files have the same fixed size, although a public key needs far less room than a
    // private one.
    EXPECT_EQ(readAll(QString::fromUtf8(priv)).size(), 2048);
    EXPECT_EQ(readAll(QString::fromUtf8(pub)).size(), 2048);

    rsa_key loadedPrivate, loadedPublic;
    crypt_load_key(&loadedPrivate, priv.constData());
    crypt_load_key(&loadedPublic, pub.constData());
    EXPECT_EQ(loadedPrivate.type, PK_PRIVATE);
    EXPECT_EQ(loadedPublic.type, PK_PUBLIC);

    const unsigned char msg[] = "product ini";
    unsigned char sig[256];
    unsigned long sigLength = sizeof(sig);
    // Signing and checking cross over between original and reloaded keys, so a file that loads but
    // holds a different key is noticed. sizeof(msg) includes the closing NUL, making 12 bytes on
    // both sides.
    crypt_sign(&loadedPrivate, msg, sizeof(msg), sig, &sigLength);
    EXPECT_TRUE(crypt_verify(&key, msg, sizeof(msg), sig, sigLength));
    EXPECT_TRUE(crypt_verify(&loadedPublic, msg, sizeof(msg), sig, sigLength));
    // The previous call left 128 here; the full capacity of 256 is restored before the buffer is
    // used again.
    sigLength = sizeof(sig);
    crypt_sign(&key, msg, sizeof(msg), sig, &sigLength);
    EXPECT_TRUE(crypt_verify(&loadedPublic, msg, sizeof(msg), sig, sigLength));
    rsa_free(&key);
    rsa_free(&loadedPrivate);
    rsa_free(&loadedPublic);
}

// A missing file and an empty one give the same error, and it comes from the import and not from
// reading. No rsa_free() follows because no key was imported.
TEST_F(CryptTest, MissingOrEmptyKeyFailsInImport)
{
    const QString empty = dir.filePath("empty");
    ASSERT_TRUE(writeAll(empty, QByteArray()));
    for (const QString& path : {dir.filePath("missing"), empty}) {
        rsa_key key;
        try {
            crypt_load_key(&key, path.toUtf8().constData());
            FAIL() << "no exception";
        } catch (const crypt_exception& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("rsa_import: ") + error_to_string(CRYPT_INVALID_ARG));
        }
    }
}

TEST_F(CryptTest, ReadAndWriteWholeFiles)
{
    // Covers the empty file, sizes just below and exactly at multiples of 2048, and one with a
    // remainder.
    for (int size : {0, 1, 2047, 2048, 4096, 5001}) {
        QByteArray data(size, '\0');
        // The pattern contains zero bytes, the first at index 219 (219 * 7 + 3 = 1536 = 6 * 256),
        // so treating the data as text would show up.
        for (int i = 0; i < size; ++i)
            data[i] = char(i * 7 + 3);
        const QByteArray path = dir.filePath(QString("f%1").arg(size)).toUtf8();
        crypt_write_file(path.constData(), data.constData(), data.size());
        void* read = nullptr;
        // Preset to 99 so that an empty file passes only if the length is really set to 0.
        size_t length = 99;
        crypt_read_file(path.constData(), &read, &length);
        ASSERT_EQ(length, size_t(size));
        // An empty file makes no demand on the pointer, which is therefore not given to memcmp.
        EXPECT_EQ(size == 0 ? 0 : memcmp(read, data.constData(), size), 0);
        // The buffer belongs to the caller and is released with free(), not delete.
        free(read);
    }
}

TEST_F(CryptTest, FileErrorsNameThePath)
{
    // The parent folders are missing too; otherwise opening for writing would simply create the
    // file and the second case could not fail.
    const std::string missing = dir.filePath("no/such/file").toStdString();
    void* data = nullptr;
    size_t length = 0;
    struct Case { const char* prefix; bool write; };
    for (const Case& c : {Case{"Cannot open file for reading: ", false},
                          Case{"Cannot open file for writing: ", true}}) {
        try {
            if (c.write)
                crypt_write_file(missing.c_str(), "x", 1);
            else
                crypt_read_file(missing.c_str(), &data, &length);
            FAIL() << "no exception";
        } catch (const crypt_exception& e) {
            EXPECT_EQ(std::string(e.what()), c.prefix + missing);
        }
    }
    free(data);
}

} // namespace
