// The product ini download: packed ini and signature fetched from a loopback
// server, unpacked and verified with the built-in key (the demo key, whose
// private half signs the fixtures here).
#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

#include "configuration.h"
#include "crypt.h"
#include "downloadtaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "support/opensslhelper.h"
#include "support/packedfixture.h"
#include "support/testhttpserver.h"
#include "support/updateserverconfig.h"
#include "support/waitfor.h"

using namespace testsupport;

namespace {

constexpr int kVersion = 9001;

class IniDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!builtInKeyIsDemoKey())
            GTEST_SKIP() << "QM7_PUBLIC_KEY_DER is not the demo key";
        crypt_init();
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(work.isValid());
        config.m_tempDir = dir.path();
        config.m_versionNumber = kVersion;
        config.m_clientUpdate = 0;
        ini = QByteArray("[client]\nFrameworks/lib.dylib=0123abcd 4096\n").repeated(50);
        makeServerFiles(ini);
    }

    // The server's copies: the packed ini and the signature over the
    // unpacked ini, made with the demo private key.
    void makeServerFiles(const QByteArray& served, const QByteArray& signedContent = QByteArray())
    {
        const QString plain = work.filePath("plain.ini");
        ASSERT_TRUE(writeAll(plain, signedContent.isNull() ? served : signedContent));
        ASSERT_TRUE(signFile(demoPrivateKeyPem(), plain, plain + ".sig"));
        signature = readAll(plain + ".sig");
        packed = makePackedFile(served);
    }

    void serve()
    {
        const QString name = IniDownloadTaskSpecification::productIniName(config.m_clientUpdate);
        const QByteArray folder = "/" + QByteArray::number(kVersion) + "/";
        server = std::make_unique<TestHttpServer>(TestHttpServer::files({
            {folder + name.toUtf8() + "._lzma2_", packed},
            {folder + name.toUtf8() + ".sig", signature},
        }));
        useUpdateServer(&config, server->baseUrl() + "/");
    }

    QString local(const QString& suffix = QString()) const
    {
        return dir.filePath(IniDownloadTaskSpecification::productIniName(config.m_clientUpdate) + suffix);
    }

    // Runs the task until it has ended and nothing is left to do.
    void run(IniDownloadTaskSpecification* task)
    {
        canceled = std::make_unique<QSignalSpy>(task, &TaskSpecification::canceled);
        finished = std::make_unique<QSignalSpy>(task, &TaskSpecification::finished);
        messages = std::make_unique<QSignalSpy>(task, &TaskSpecification::message);
        task->execute();
        ASSERT_TRUE(waitFor([&] {
            for (TaskSpecification* t : task->m_subtasks)
                if (t->m_state == TaskSpecification::TASK_RUNNING)
                    return false;
            return task->hasEnded();
        }));
        drainEvents();
    }

    QStringList lines() const
    {
        QStringList out;
        for (const QList<QVariant>& args : *messages)
            out.append(args.at(0).toString());
        return out;
    }

    QTemporaryDir dir;  // the session's working folder
    QTemporaryDir work; // where the fixtures are made
    QNetworkAccessManager nam;
    Configuration config;
    QByteArray ini, packed, signature;
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<QSignalSpy> canceled, finished, messages;
};

TEST_F(IniDownloadTest, NamesFollowTheStep)
{
    EXPECT_EQ(IniDownloadTaskSpecification::productIniName(0), "update_macosx.ini");
    EXPECT_EQ(IniDownloadTaskSpecification::productIniName(1), "qm7_client_macosx.ini");
}

TEST_F(IniDownloadTest, FetchesUnpacksAndVerifiesPackedIni)
{
    for (int step : {0, 1}) {
        config.m_clientUpdate = step;
        serve();
        IniDownloadTaskSpecification task(&nam, &config, nullptr, 0.1);
        run(&task);
        EXPECT_EQ(task.m_state, TaskSpecification::TASK_FINISHED) << lines().join(" | ").toStdString();
        EXPECT_EQ(finished->count(), 1);
        EXPECT_EQ(canceled->count(), 0);
        EXPECT_EQ(readAll(local()), ini);
        EXPECT_EQ(readAll(local(".sig")), signature);
        EXPECT_EQ(server->requestCount(), 2);
        EXPECT_EQ(lines().first(), "Download / check product ini");
        // packed download, unpack, signature download, check
        ASSERT_EQ(task.m_subtasks.size(), 4);
        EXPECT_DOUBLE_EQ(task.m_subtasks.at(0)->m_weight, 0.3333);
        EXPECT_DOUBLE_EQ(task.m_subtasks.at(1)->m_weight, 1.0);
        EXPECT_DOUBLE_EQ(task.m_subtasks.at(2)->m_weight, 0.3333);
        EXPECT_NEAR(task.m_subtasks.at(3)->m_weight, 0.3334, 1e-9);
    }
}

// One byte of the ini changed on the server: unpacked fine, signature fails.
TEST_F(IniDownloadTest, ChangedIniIsRejectedAndRemoved)
{
    QByteArray changed = ini;
    changed[42] = changed[42] ^ 0x01;
    makeServerFiles(changed, ini);
    serve();
    IniDownloadTaskSpecification task(&nam, &config, nullptr, 0.1);
    run(&task);
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(canceled->count(), 1); // ends exactly once
    EXPECT_EQ(finished->count(), 0);
    EXPECT_TRUE(lines().contains("Could not verify the product ini file. Aborting"));
    EXPECT_TRUE(lines().contains(QString("Signature check failed for %1").arg(local())));
    EXPECT_FALSE(QFile::exists(local()));
    EXPECT_FALSE(QFile::exists(local(".sig")));
    EXPECT_FALSE(QFile::exists(local("._lzma2_")));
}

TEST_F(IniDownloadTest, PresentFilesSendNoRequest)
{
    serve();
    ASSERT_TRUE(writeAll(local(), ini));
    ASSERT_TRUE(writeAll(local(".sig"), signature));
    IniDownloadTaskSpecification task(&nam, &config, nullptr, 0.1);
    run(&task);
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(server->requestCount(), 0);
    ASSERT_EQ(task.m_subtasks.size(), 1);
    EXPECT_DOUBLE_EQ(task.m_subtasks.at(0)->m_weight, 1.0);
}

// A stale ini from an earlier session no longer matches its signature: the
// session ends, nothing is fetched, and the files are removed so that the next
// session fetches them anew instead of failing forever.
TEST_F(IniDownloadTest, StaleIniFailsOnceAndIsRemoved)
{
    serve();
    QByteArray stale = ini;
    stale.append("[extra]\n");
    ASSERT_TRUE(writeAll(local(), stale));
    ASSERT_TRUE(writeAll(local(".sig"), signature));
    ASSERT_TRUE(writeAll(local("._lzma2_"), packed));
    IniDownloadTaskSpecification task(&nam, &config, nullptr, 0.1);
    run(&task);
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(canceled->count(), 1);
    EXPECT_EQ(server->requestCount(), 0);
    EXPECT_EQ(lines().last(), "Could not verify the product ini file. Aborting");
    EXPECT_FALSE(QFile::exists(local()));
    EXPECT_FALSE(QFile::exists(local(".sig")));
    EXPECT_FALSE(QFile::exists(local("._lzma2_")));

    // The next session fetches both again and succeeds.
    IniDownloadTaskSpecification next(&nam, &config, nullptr, 0.1);
    run(&next);
    EXPECT_EQ(next.m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(server->requestCount(), 2);
}

TEST_F(IniDownloadTest, MissingPiecesAreFetched)
{
    struct Case { bool haveIni; bool haveSig; bool havePacked; int requests; int children; };
    const Case cases[] = {
        {true, false, false, 1, 2},
        {false, true, false, 1, 3},
        {false, false, true, 2, 4}, // a packed file alone does not count
    };
    serve();
    for (const Case& c : cases) {
        for (const QString& s : {QString(), QString(".sig"), QString("._lzma2_")})
            QFile::remove(local(s));
        if (c.haveIni) {
            ASSERT_TRUE(writeAll(local(), ini));
        }
        if (c.haveSig) {
            ASSERT_TRUE(writeAll(local(".sig"), signature));
        }
        if (c.havePacked) {
            ASSERT_TRUE(writeAll(local("._lzma2_"), "old, broken packed file"));
        }
        const int before = server->requestCount();
        IniDownloadTaskSpecification task(&nam, &config, nullptr, 0.1);
        run(&task);
        EXPECT_EQ(task.m_state, TaskSpecification::TASK_FINISHED);
        EXPECT_EQ(server->requestCount() - before, c.requests);
        EXPECT_EQ(task.m_subtasks.size(), c.children);
        EXPECT_EQ(readAll(local()), ini);
    }
}

TEST_F(IniDownloadTest, BrokenPackedIniFailsInUnpack)
{
    packed = "this is no packed file";
    serve();
    IniDownloadTaskSpecification task(&nam, &config, nullptr, 0.1);
    run(&task);
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(canceled->count(), 1);
    EXPECT_TRUE(lines().contains(QString("Could not unpack '%1' to '%2'").arg(local("._lzma2_"), local())));
    EXPECT_FALSE(QFile::exists(local()));
    EXPECT_EQ(server->requestCount(), 1); // the signature is not fetched any more
}

// The packed ini is unpacked before its signature can be checked: a small
// container that decodes to more than the ini limit fails in the unpack.
TEST_F(IniDownloadTest, OversizedPackedIniFailsInUnpack)
{
    packed = makePackedFile(QByteArray(int(IniDownloadTaskSpecification::kMaxProductIniSize) + 1, '\n'));
    ASSERT_LT(packed.size(), 64 * 1024);
    serve();
    IniDownloadTaskSpecification task(&nam, &config, nullptr, 0.1);
    run(&task);
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(lines().contains(QString("Could not unpack '%1' to '%2'").arg(local("._lzma2_"), local())));
    EXPECT_FALSE(QFile::exists(local()));
    EXPECT_EQ(server->requestCount(), 1);
}

TEST_F(IniDownloadTest, MissingSignatureOnServerFails)
{
    signature.clear();
    const QString name = IniDownloadTaskSpecification::productIniName(0);
    server = std::make_unique<TestHttpServer>(TestHttpServer::files({
        {"/9001/" + name.toUtf8() + "._lzma2_", packed},
    }));
    useUpdateServer(&config, server->baseUrl() + "/");
    IniDownloadTaskSpecification task(&nam, &config, nullptr, 0.1);
    run(&task);
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(canceled->count(), 1);
    EXPECT_TRUE(lines().contains("Unable to download " + name + ".sig"));
    EXPECT_EQ(task.m_subtasks.last()->m_state, TaskSpecification::TASK_IDLE); // the check never ran
}

// A reset while the packed ini arrives stops its download at once and
// removes the part written so far; nothing comes back once the event loop
// turns (the task's children are let go later).
TEST_F(IniDownloadTest, ResetMidDownloadRemovesThePartialFile)
{
    const QString name = IniDownloadTaskSpecification::productIniName(config.m_clientUpdate);
    const QByteArray path = "/" + QByteArray::number(kVersion) + "/" + name.toUtf8() + "._lzma2_";
    const QByteArray body = packed;
    server = std::make_unique<TestHttpServer>([=](const HttpRequest& request) {
        HttpResponse r = request.path == path ? HttpResponse::ok(body) : HttpResponse::notFound();
        r.stallAfter = 10;
        return r;
    });
    useUpdateServer(&config, server->baseUrl() + "/");
    IniDownloadTaskSpecification task(&nam, &config, nullptr, 0.1);
    task.execute();
    ASSERT_TRUE(waitFor([&] {
        auto* download = task.findChild<DownloadTaskSpecification*>();
        return download && download->m_Written == 10;
    }));
    task.reset();
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_IDLE);
    EXPECT_FALSE(QFile::exists(local("._lzma2_")));
    drainEvents();
    EXPECT_FALSE(QFile::exists(local("._lzma2_")));
}

} // namespace
