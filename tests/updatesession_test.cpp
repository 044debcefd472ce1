// Whole update sessions through the engine against loopback servers: a static
// HTTP server holding a signed release made here, the version server and the
// banner server, on a fake installation.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>

#include "configuration.h"
#include "crypt.h"
#include "downloadtaskspecification.h"
#include "maintaskspecification.h"
#include "platform.h"
#include "support/fakeinstallation.h"
#include "support/opensslhelper.h"
#include "support/testbannerserver.h"
#include "support/testhttpserver.h"
#include "support/testrelease.h"
#include "support/treedigest.h"
#include "support/versionserver.h"
#include "support/waitfor.h"
#include "updateengine.h"
#include "updateinidata.h"

using namespace testsupport;

namespace {

constexpr int kVersion = 5000; // the stable version that the version server names

// Bytes that packing does not shrink.
QByteArray noise(int size, quint32 seed)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = char(seed >> 24);
    }
    return out;
}

constexpr qint64 kStallAfter = 500;

// The installation's files; its update.ini, which holds the session, aside.
QStringList installed(const FakeInstallation& install)
{
    QStringList out = treeListing(install.contentsDir());
    for (int i = out.size() - 1; i >= 0; --i)
        if (out.at(i).startsWith("SharedSupport/update.ini "))
            out.removeAt(i);
    return out;
}

QStringList texts(const QSignalSpy& spy)
{
    QStringList out;
    for (const QList<QVariant>& args : spy)
        out.append(args.at(0).toString());
    return out;
}

// What the root task looked like when it ended.
struct RootEnd
{
    bool ended = false;
    int state = -1;
    QStringList children; // class names, in chain order
    QList<int> states;    // their end states
};

class UpdateSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!builtInKeyIsDemoKey())
            GTEST_SKIP() << "QM7_PUBLIC_KEY_DER is not the demo key";
        ASSERT_TRUE(install.isValid());
        // The installed version: an updater and a small client.
        const QString c = install.contentsDir();
        ASSERT_TRUE(FakeInstallation::writeFile(install.appDir() + "/update", "old updater"));
        ASSERT_TRUE(FakeInstallation::writeFile(install.sharedSupportDir() + "/update.app/Contents/Info.plist", "plist"));
        ASSERT_TRUE(FakeInstallation::writeFile(c + "/MacOS/client", "old client"));
        ASSERT_TRUE(FakeInstallation::writeFile(c + "/Resources/a.txt", "old a"));
        ASSERT_TRUE(FakeInstallation::writeFile(c + "/Resources/old.txt", "dropped"));
        ASSERT_TRUE(FakeInstallation::writeFile(c + "/Frameworks/lib.dylib", "same lib"));
        install.environment().set("QM7_UPDATE_BASE_URL", QString());
    }

    void serve(const TestRelease& release)
    {
        files = release.serverFiles();
        http = std::make_unique<TestHttpServer>(TestHttpServer::files(files));
        install.environment().set("QM7_UPDATE_BASE_URL", http->baseUrl() + "/");
    }
    void serveHandler(const TestHttpServer::Handler& handler)
    {
        http = std::make_unique<TestHttpServer>(handler);
        install.environment().set("QM7_UPDATE_BASE_URL", http->baseUrl() + "/");
    }

    // The release of step one: the new updater.
    TestRelease updaterRelease() const
    {
        TestRelease release(kVersion, 0);
        release.addFile({"common_client", "update.app/Contents/MacOS/update", "new updater", ReleaseFile::Lzma2});
        release.addFile({"common_client", "update.app/Contents/Info.plist", "plist"});
        release.addFile({"updater", "Frameworks/libupd.dylib", noise(20000, 1), ReleaseFile::Lzma2});
        return release;
    }

    // The release of step two: the new client.
    TestRelease clientRelease() const
    {
        TestRelease release(kVersion, 1);
        release.addFile({"client", "MacOS/client", "new client", ReleaseFile::Lzma2});
        release.addFile({"client", "Resources/a.txt", "new a"});
        release.addFile({"client", "Resources/new.txt", QByteArray("new file ").repeated(300), ReleaseFile::Gzip});
        release.addFile({"client", "Frameworks/lib.dylib", "same lib"});
        release.addLine("delete", "Resources/old.txt", "1");
        return release;
    }

    // Starts the program's side of a session: the configuration from the
    // command line (asking the version server when it names no version), the
    // engine, its banner, and, once the configuration is ready, the session.
    void start(const QStringList& args)
    {
        config = std::make_unique<Configuration>();
        ASSERT_TRUE(config->parseCommandLineOptions(args));
        engine = std::make_unique<UpdateEngine>(config.get(), nullptr);
        messages = std::make_unique<QSignalSpy>(engine.get(), &UpdateEngine::message);
        progress = std::make_unique<QSignalSpy>(engine.get(), &UpdateEngine::updateProgress);
        finished = std::make_unique<QSignalSpy>(engine.get(), &UpdateEngine::updateFinished);
        canceled = std::make_unique<QSignalSpy>(engine.get(), &UpdateEngine::updateCanceled);
        errors = std::make_unique<QSignalSpy>(engine.get(), &UpdateEngine::error);
        banners = std::make_unique<QSignalSpy>(engine.get(), &UpdateEngine::bannerFound);
        engine->getBanner();
        ASSERT_TRUE(waitFor([&] { return config->m_ready; }));
        ASSERT_TRUE(engine->initialize()) << texts(*errors).join("\n").toStdString();
        ASSERT_TRUE(engine->startUpdate());
        root = engine->p_Task;
        rootEnd = RootEnd();
        auto record = [this] {
            rootEnd.ended = true;
            rootEnd.state = root->m_state;
            for (TaskSpecification* t : root->m_subtasks) {
                rootEnd.children.append(t->metaObject()->className());
                rootEnd.states.append(t->m_state);
            }
        };
        QObject::connect(root, &TaskSpecification::finished, root, record);
        QObject::connect(root, &TaskSpecification::canceled, root, record);
    }

    void startStepOne() { start({"update", "--nouser"}); }

    // Step two runs from the working folder that step one left.
    void startStepTwo(const QString& workDir)
    {
        Platform::setApplicationDir(workDir + "/SharedSupport/update.app/Contents/MacOS");
        start({"update", "--clientupdate", "client_macosx", QString::number(kVersion), "5.0"});
    }

    // Serves the release, but the files named (by their ini key) send a few
    // bytes and then go silent while *stall is set.
    void serveStalling(const TestRelease& release, const QStringList& keys)
    {
        files = release.serverFiles();
        auto served = files;
        auto flag = stall;
        serveHandler([served, keys, flag](const HttpRequest& request) {
            const auto it = served.constFind(request.path);
            if (it == served.constEnd())
                return HttpResponse::notFound();
            HttpResponse response = HttpResponse::ok(it.value());
            for (const QString& key : keys)
                if (*flag && request.path.endsWith("/" + key.toUtf8()))
                    response.stallAfter = kStallAfter;
            return response;
        });
    }

    // The file of a release key in the working folder.
    QString downloaded(const QString& key) const { return config->m_tempDir + "/" + key; }

    // Bytes the downloads still running have written so far.
    qint64 bytesArrived() const
    {
        qint64 sum = 0;
        if (root)
            for (const DownloadTaskSpecification* d : root->findChildren<DownloadTaskSpecification*>())
                if (d->isRunning())
                    sum += d->m_Written;
        return sum;
    }

    bool waitForEnd() { return waitFor([&] { return finished->count() + canceled->count() > 0; }); }

    QString log() const { return texts(*messages).join("\n"); }

    FakeInstallation install;
    VersionServer versions;
    TestBannerServer bannerServer;
    QHash<QByteArray, QByteArray> files;
    std::unique_ptr<TestHttpServer> http;
    std::unique_ptr<Configuration> config;
    std::unique_ptr<UpdateEngine> engine;
    std::unique_ptr<QSignalSpy> messages, progress, finished, canceled, errors, banners;
    QPointer<MainTaskSpecification> root;
    RootEnd rootEnd;
    std::shared_ptr<std::atomic<bool>> stall = std::make_shared<std::atomic<bool>>(true);
};

// Cancelling while several downloads run: the downloads still in flight are
// aborted, so the session ends failed rather than cancelled, and the log has
// no "User aborted update".
TEST_F(UpdateSessionTest, CancelDuringParallelDownloads)
{
    TestRelease release(kVersion, 0);
    QStringList keys;
    for (int i = 0; i < 4; ++i) {
        const QString path = QString("Frameworks/big%1.bin").arg(i);
        release.addFile({"updater", path, noise(20000 + i, 10 + i)});
        keys.append(path);
    }
    serveStalling(release, keys);
    startStepOne();
    ASSERT_TRUE(waitFor([&] { return http->inFlight() >= 3; }));
    const QStringList before = installed(install);
    engine->cancelUpdate();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(canceled->count(), 1);
    EXPECT_EQ(finished->count(), 0);
    EXPECT_EQ(rootEnd.state, TaskSpecification::TASK_FAILED);
    EXPECT_FALSE(log().contains("User aborted update"));
    EXPECT_EQ(installed(install), before);
    // No later child started.
    for (int i = 3; i < rootEnd.states.size(); ++i)
        EXPECT_EQ(rootEnd.states.at(i), TaskSpecification::TASK_IDLE);
}

// The program ends while the version query is still out: the configuration
// and the engine go, and the query's late answer reaches nobody.
TEST(UpdateSessionEnd, ProgramEndsDuringVersionQuery)
{
    FakeInstallation install;
    HttpResponse slow = HttpResponse::ok(VersionServer::standardReply());
    slow.delayMs = 300;
    VersionServer versions(slow);
    auto config = std::make_unique<Configuration>();
    ASSERT_TRUE(config->parseCommandLineOptions({"update", "--nouser"}));
    EXPECT_FALSE(config->m_ready);
    auto engine = std::make_unique<UpdateEngine>(config.get(), nullptr);
    engine.reset();
    config.reset();
    EXPECT_TRUE(waitForDownloaders());
    drainEvents();
}

TEST_F(UpdateSessionTest, BrokenProductIniSignatureStopsTheChainAtOnce)
{
    TestRelease release = updaterRelease();
    serve(release);
    // A server whose ini does not match its signature.
    QHash<QByteArray, QByteArray> broken = files;
    const QByteArray iniPath = "/5000/" + release.productIniName().toUtf8() + "._lzma2_";
    TestRelease other = updaterRelease();
    other.addLine("updater", "extra", "x::1");
    broken[iniPath] = other.serverFiles().value(iniPath);
    serveHandler(TestHttpServer::files(broken));
    const QStringList before = installed(install);

    startStepOne();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(finished->count(), 0);
    EXPECT_EQ(canceled->count(), 1);
    EXPECT_FALSE(log().contains("User aborted update"));
    EXPECT_TRUE(log().contains("Could not verify the product ini file. Aborting"));
    ASSERT_TRUE(rootEnd.ended);
    EXPECT_EQ(rootEnd.state, TaskSpecification::TASK_FAILED);
    ASSERT_GE(rootEnd.states.size(), 2);
    EXPECT_EQ(rootEnd.states.at(0), TaskSpecification::TASK_FAILED);
    for (int i = 1; i < rootEnd.states.size(); ++i)
        EXPECT_EQ(rootEnd.states.at(i), TaskSpecification::TASK_IDLE) << rootEnd.children.at(i).toStdString();
    EXPECT_EQ(engine->m_State, UpdateEngine::CANCELED);
    EXPECT_FALSE(engine->isActive());
    // A failed session keeps its folder and update.ini for the next run.
    EXPECT_TRUE(QFileInfo(config->m_tempDir).isDir());
    EXPECT_TRUE(QFileInfo::exists(UpdateIniData::iniPath()));
    EXPECT_EQ(installed(install), before);
    engine->resetAfterCancel();
    EXPECT_EQ(engine->m_State, UpdateEngine::PRE_INIT);
}

} // namespace
