// Signature check: SHA-512 digests and RSA-PSS signature files, directly
// through CheckSigFunc and as a task on the thread pool.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "checksigfunc.h"
#include "checksignaturetaskspecification.h"
#include "crypt.h"
#include "support/messagecapture.h"
#include "support/opensslhelper.h"
#include "support/waitfor.h"

using namespace testsupport;

namespace {

// Gives 128 lower-case hex digits, two for each of the 64 digest bytes.
QString sha512Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

// Gives each test its own temporary folder with a 700-byte product.ini, 20 copies of a 35-byte
// block. The content is kept in memory too, so tests can compute the right digest or write a
// changed copy.
class CheckSigTest : public ::testing::Test
{
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so tests can rely on the folder
    // and the file being there.
    void SetUp() override
    {
        crypt_init();
        ASSERT_TRUE(dir.isValid());
        content = QByteArray("[client]\nFrameworks/a.dylib=abc 12\n").repeated(20);
        file = dir.filePath("product.ini");
        ASSERT_TRUE(writeAll(file, content));
    }

    // Runs the check on this thread and collects its message lines.
    bool check(const QString& path, const QString& digest, QStringList* lines = nullptr)
    {
        // An empty digest selects the RSA check against the file's ".sig" neighbour; any other
        // text is compared with the SHA-512 digest.
        CheckSigFunc func(path, digest);
        // The spy must be connected before run, since the messages are emitted while run is
        // working and would be lost otherwise.
        QSignalSpy spy(&func, &ASyncFunc::message);
        const bool ok = func.run();
        if (lines)
            for (const QList<QVariant>& args : spy)
                lines->append(args.at(0).toString());
        return ok;
    }

    // Puts the signature at file + ".sig", where the RSA check looks for it. The check uses the
    // public key built into the program, so a signature by the demo key can match only if that key
    // is the built-in one.
    void signWithDemoKey()
    {
        if (!builtInKeyIsDemoKey())
            GTEST_SKIP() << "QM7_PUBLIC_KEY_DER is not the demo key";
        ASSERT_TRUE(signFile(demoPrivateKeyPem(), file, file + ".sig"));
    }

    QTemporaryDir dir;
    QByteArray content;
    QString file;
};

TEST_F(CheckSigTest, Sha512Comparison)
{
    const QString digest = sha512Hex(content);
    struct Case { QString expected; bool ok; };
    // Upper case is accepted, but surrounding blanks are not trimmed. The fifth case keeps 127
    // digits and replaces the last one by 1 if it was 0 and by 0 otherwise, so it differs whatever
    // the digest is. The sixth is a well-formed digest of other data.
    const Case cases[] = {
        {digest, true},
        {digest.toUpper(), true},
        {digest + " ", false},
        {" " + digest, false},
        {digest.left(127) + (digest.endsWith('0') ? "1" : "0"), false},
        {sha512Hex(QByteArray()), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(file, c.expected), c.ok) << c.expected.toStdString();
}

// A file without bytes is a valid input with a digest of its own and must not be taken for a
// failed read.
TEST_F(CheckSigTest, EmptyFileMatchesDigestOfNoBytes)
{
    const QString empty = dir.filePath("empty");
    ASSERT_TRUE(writeAll(empty, QByteArray()));
    EXPECT_TRUE(check(empty, sha512Hex(QByteArray())));
}

// Sizes around the 128-byte blocks and the 112-byte padding limit of SHA-512,
// and one of several MB: the digest is the standard one, and one changed last
// byte is caught.
TEST_F(CheckSigTest, DigestMatchesAtBlockAndPaddingBoundaries)
{
    // Padding adds one marker byte and a 16-byte length: 111 + 1 + 16 = 128 just fits one block,
    // while 112 needs a second one. In the same way 239 fills exactly two blocks and 240 spills
    // into a third.
    for (const int size : {1, 111, 112, 113, 127, 128, 129, 239, 240, 256, 4096 + 7, 3 << 20}) {
        QByteArray data(size, '\0');
        // The bytes vary within a 256-byte stretch, and the shifted index makes neighbouring
        // stretches differ, so a block skipped or read twice would change the digest.
        for (int i = 0; i < size; ++i)
            data[i] = char((i * 131) ^ (i >> 8));
        const QString path = dir.filePath(QString("f%1").arg(size));
        ASSERT_TRUE(writeAll(path, data));
        EXPECT_TRUE(check(path, sha512Hex(data))) << size;
        QByteArray changed = data;
        // Flipping the lowest bit of the last byte changes the expected digest while the file
        // stays as it is. A check that dropped the tail of the file would not notice the
        // difference.
        changed[size - 1] = char(changed[size - 1] ^ 1);
        EXPECT_FALSE(check(path, sha512Hex(changed))) << size;
    }
}

TEST_F(CheckSigTest, MissingFileFailsWithMessage)
{
    const QString missing = dir.filePath("missing.ini");
    // Both modes are tried, digest and RSA. Each must report the missing file in exactly one line,
    // so the RSA mode must not add a complaint about the signature file.
    for (const QString& digest : {sha512Hex(content), QString()}) {
        QStringList lines;
        EXPECT_FALSE(check(missing, digest, &lines));
        EXPECT_EQ(lines, QStringList{QString("Could not open file %1 for reading").arg(missing)});
    }
}

TEST_F(CheckSigTest, RsaSignatureFromOpensslVerifies)
{
    signWithDemoKey();
    // The capture has to exist before the check, because the RSA outcome is looked for in the log
    // and not among the function's message signals.
    MessageCapture capture;
    EXPECT_TRUE(check(file, QString()));
    EXPECT_TRUE(capture.contains("RSA check true"));
}

TEST_F(CheckSigTest, RsaCheckFailsOnChangedFile)
{
    signWithDemoKey();
    QByteArray changed = content;
    // Index 5 is the n of "[client]", and the flipped bit turns it into N. The length stays the
    // same and the signature file is untouched, so the content alone makes the check fail.
    changed[5] = changed[5] ^ 0x20;
    ASSERT_TRUE(writeAll(file, changed));
    EXPECT_FALSE(check(file, QString()));
}

TEST_F(CheckSigTest, RsaCheckFailsWithoutSignatureFile)
{
    // Two channels are checked: the message signal carries the line naming the ".sig" file, while
    // the log capture carries the RSA outcome.
    QStringList lines;
    MessageCapture capture;
    EXPECT_FALSE(check(file, QString(), &lines));
    EXPECT_EQ(lines, QStringList{QString("Could not open file %1.sig for reading").arg(file)});
    EXPECT_TRUE(capture.contains("RSA check failed, could not read"));
    EXPECT_FALSE(capture.contains("RSA check true"));
}

TEST_F(CheckSigTest, ShortSignatureFailsWithLibraryError)
{
    signWithDemoKey();
    const QByteArray sig = readAll(file + ".sig");
    // One missing byte makes the signature malformed rather than merely wrong, so the library
    // returns an error code. The failure then takes the exception path, and the log names both the
    // library call and its error text.
    ASSERT_TRUE(writeAll(file + ".sig", sig.left(sig.size() - 1)));
    MessageCapture capture;
    EXPECT_FALSE(check(file, QString()));
    EXPECT_TRUE(capture.contains("RSA check failed, caught exception"));
    EXPECT_TRUE(capture.contains(QString("rsa_verify_hash: ")
                                 + error_to_string(CRYPT_INVALID_PACKET)));
}

TEST_F(CheckSigTest, SignatureOfAnotherKeyFails)
{
    // The signature is complete and made for this very file, but by a new key pair, so the check
    // must depend on the built-in public key.
    TestKeyPair pair;
    ASSERT_TRUE(makeTestKeyPair(dir.path(), &pair));
    ASSERT_TRUE(signFile(pair.privatePem, file, file + ".sig"));
    EXPECT_FALSE(check(file, QString()));
}

// The task: outcome, checkDone before the state changes, the failure line.
TEST_F(CheckSigTest, TaskOutcomes)
{
    // The fatal flag matters only on a mismatch: it decides between failed and finished. With both
    // flags false the task finishes although checkDone reports false.
    struct Case { bool match; bool fatal; int state; };
    const Case cases[] = {
        {true, true, TaskSpecification::TASK_FINISHED},
        {true, false, TaskSpecification::TASK_FINISHED},
        {false, true, TaskSpecification::TASK_FAILED},
        {false, false, TaskSpecification::TASK_FINISHED},
    };
    for (const Case& c : cases) {
        const QString digest = c.match ? sha512Hex(content) : sha512Hex("other");
        CheckSignatureTaskSpecification task(file, digest, c.fatal, nullptr, 0.2);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QList<bool> results;
        // The state is copied inside the slot because it has to be seen at the moment of the
        // signal; after the wait only the end state could be read.
        int stateAtCheckDone = -1;
        QObject::connect(&task, &CheckSignatureTaskSpecification::checkDone,
                         [&](bool ok, CheckSignatureTaskSpecification* t) {
                             EXPECT_EQ(t, &task);
                             results.append(ok);
                             stateAtCheckDone = t->m_state;
                         });
        task.execute();
        ASSERT_TRUE(waitFor([&] { return task.hasEnded(); }));
        EXPECT_EQ(task.m_state, c.state);
        EXPECT_EQ(results, QList<bool>{c.match});
        EXPECT_EQ(stateAtCheckDone, TaskSpecification::TASK_RUNNING);
        if (c.match) {
            EXPECT_EQ(messages.count(), 0);
        } else {
            ASSERT_EQ(messages.count(), 1);
            EXPECT_EQ(messages.at(0).at(0).toString(),
                      QString("Signature check failed for %1").arg(file));
        }
    }
}

TEST_F(CheckSigTest, MissingFileTaskReportsBothLines)
{
    // The function's own line is passed on first and the task's summary follows. The check is not
    // fatal, so even an unreadable file leaves the task finished.
    const QString missing = dir.filePath("gone");
    CheckSignatureTaskSpecification task(missing, sha512Hex(content), false, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    ASSERT_TRUE(waitFor([&] { return task.hasEnded(); }));
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FINISHED);
    ASSERT_EQ(messages.count(), 2);
    EXPECT_EQ(messages.at(0).at(0).toString(), QString("Could not open file %1 for reading").arg(missing));
    EXPECT_EQ(messages.at(1).at(0).toString(), QString("Signature check failed for %1").arg(missing));
}

TEST_F(CheckSigTest, CancelRequestDoesNotStopTheCheck)
{
    // The wrong digest makes the outcome telling: a check that runs to its end gives failed,
    // whereas an obeyed cancel request would leave another state and no checkDone.
    CheckSignatureTaskSpecification task(file, sha512Hex("other"), true, nullptr, 1.0);
    QSignalSpy done(&task, &CheckSignatureTaskSpecification::checkDone);
    task.execute();
    task.cancel();
    ASSERT_TRUE(waitFor([&] { return task.hasEnded(); }));
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(readAll(file) == content); // the checked file is untouched
}

TEST_F(CheckSigTest, ResetBeforeResultEmitsNothing)
{
    // The digest is correct, so a result still delivered after reset would show up as checkDone
    // and finished. Draining the events gives such a late result its chance to arrive.
    CheckSignatureTaskSpecification task(file, sha512Hex(content), true, nullptr, 1.0);
    QSignalSpy done(&task, &CheckSignatureTaskSpecification::checkDone);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    task.reset();
    drainEvents();
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_IDLE);
}

} // namespace
