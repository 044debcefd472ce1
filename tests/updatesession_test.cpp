// Whole update sessions through the engine against loopback servers: a static
// HTTP server holding a signed release made here, the version server and the
// banner server, on a fake installation.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>

#include "configuration.h"
#include "crypt.h"
#include "besidefile.h"
#include "downloadtaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "maintaskspecification.h"
#include "platform.h"
#include "replacejournal.h"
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

constexpr qint64 kStallAfter = 500;
const QByteArray kPicture = QByteArray("\xff\xd8\xff\xe0 banner", 10).repeated(50);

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
        files.insert("/banner.jpg", kPicture);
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

    // A working folder as step one leaves it, without running step one.
    QString stepTwoFolder()
    {
        const QString work = install.tempRoot() + "/quillmore_temp_5";
        QSettings ini(work + "/SharedSupport/update.ini", QSettings::IniFormat);
        ini.setValue("current/version", kVersion);
        ini.setValue("current/dir", work);
        ini.setValue("current/qm7dir", install.contentsDir() + "/");
        ini.setValue("current/type", "client_macosx");
        ini.sync();
        return work;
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

// Step one builds the new updater in the working folder and leaves the
// installation alone; step two runs from there, installs the client, deletes
// what the release drops and removes the working folder.
TEST_F(UpdateSessionTest, BothStepsRunThroughTheWholeChain)
{
    const QStringList installedBefore = installed(install);
    serve(updaterRelease());
    bannerServer.replies.append({(http->baseUrl() + "/banner.jpg,https://example.org/").toUtf8()});
    startStepOne();
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(finished->count(), 1) << log().toStdString();
    EXPECT_EQ(canceled->count(), 0);
    EXPECT_EQ(engine->m_State, UpdateEngine::FINISHED);
    EXPECT_EQ(rootEnd.children,
              (QStringList{"IniDownloadTaskSpecification", "MakeDownloadReplaceListTaskSpecification",
                           "DownloadFileListTaskSpecification", "PrePostInstallListTaskSpecification",
                           "UpdateSelfUnzipTaskSpecification", "PrePostInstallListTaskSpecification"}));
    for (int state : rootEnd.states)
        EXPECT_EQ(state, TaskSpecification::TASK_FINISHED);
    // The children weigh 1.15 together: the progress passes 1.0 when the
    // last child has finished, then ends at exactly 1.0.
    QList<qreal> values;
    for (const QList<QVariant>& args : *progress)
        values.append(args.at(0).toReal());
    ASSERT_GE(values.size(), 2);
    EXPECT_DOUBLE_EQ(values.last(), 1.0);
    EXPECT_NEAR(values.at(values.size() - 2), 1.15, 1e-9);
    EXPECT_TRUE(log().contains("Starting update process for updater"));
    EXPECT_TRUE(log().contains("Removed temporary update.ini"));
    EXPECT_TRUE(log().endsWith("Update successfully finished"));

    const QString work = config->m_tempDir;
    EXPECT_EQ(FakeInstallation::readFile(work + "/SharedSupport/update.app/Contents/MacOS/update"), "new updater");
    EXPECT_EQ(FakeInstallation::readFile(work + "/SharedSupport/update.app/Contents/Info.plist"), "plist");
    EXPECT_EQ(FakeInstallation::readFile(work + "/Frameworks/libupd.dylib"), noise(20000, 1));
    EXPECT_TRUE(QFileInfo::exists(work + "/SharedSupport/update.ini"));
    // The end of step one: the installation's update.ini has gone, the
    // installation is as it was.
    EXPECT_FALSE(QFileInfo::exists(install.sharedSupportDir() + "/update.ini"));
    EXPECT_EQ(installed(install), installedBefore);
    EXPECT_EQ(bannerServer.requestCount(), 1);
    ASSERT_EQ(banners->count(), 1);
    EXPECT_EQ(banners->at(0).at(0).toByteArray(), kPicture);
    EXPECT_EQ(banners->at(0).at(1).toString(), "https://example.org/");

    // Step two, from the new updater in the working folder.
    serve(clientRelease());
    startStepTwo(work);
    EXPECT_EQ(config->m_tempDir, work);
    EXPECT_EQ(QDir::cleanPath(config->m_qm7Dir), QDir::cleanPath(install.contentsDir()));
    EXPECT_TRUE(log().contains("Previous update session for v. 5000 found"));
    ASSERT_TRUE(FakeInstallation::writeFile(Configuration::argsFilePath(), "--clientupdate\n"));
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(finished->count(), 1) << log().toStdString();
    EXPECT_EQ(rootEnd.children,
              (QStringList{"IniDownloadTaskSpecification", "MakeDownloadReplaceListTaskSpecification",
                           "DownloadFileListTaskSpecification", "PrePostInstallListTaskSpecification",
                           "FileReplaceListTaskSpecification", "FileDeleteListTaskSpecification",
                           "PrePostInstallListTaskSpecification"}));
    values.clear();
    for (const QList<QVariant>& args : *progress)
        values.append(args.at(0).toReal());
    ASSERT_GE(values.size(), 2);
    EXPECT_DOUBLE_EQ(values.last(), 1.0);
    EXPECT_NEAR(values.at(values.size() - 2), 1.2, 1e-9);
    EXPECT_NEAR(*std::max_element(values.begin(), values.end()), 1.2, 1e-9);
    EXPECT_TRUE(log().contains("Starting update process for client"));

    const QString c = install.contentsDir();
    EXPECT_EQ(FakeInstallation::readFile(c + "/MacOS/client"), "new client");
    EXPECT_EQ(FakeInstallation::readFile(c + "/Resources/a.txt"), "new a");
    EXPECT_EQ(FakeInstallation::readFile(c + "/Resources/new.txt"), QByteArray("new file ").repeated(300));
    EXPECT_EQ(FakeInstallation::readFile(c + "/Frameworks/lib.dylib"), "same lib");
    EXPECT_FALSE(QFileInfo::exists(c + "/Resources/old.txt"));
    // The unchanged file was not fetched.
    EXPECT_EQ(http->requestCount("/5000/client/Frameworks/lib.dylib"), 0);
    // The end of step two: the working folder and the argument file are gone.
    EXPECT_TRUE(log().contains("Remove temporary files..."));
    EXPECT_TRUE(log().contains("Temporary files removed."));
    EXPECT_FALSE(QFileInfo::exists(work));
    EXPECT_FALSE(QFileInfo::exists(Configuration::argsFilePath()));
}

// Cancelling while several downloads run: the downloads still in flight are
// aborted, so the session ends failed rather than cancelled, and the log has
// no "User aborted update".
TEST_F(UpdateSessionTest, CancelDuringParallelDownloads)
{
    TestRelease release(kVersion, 0);
    release.addFile({"common_client", "update.app/Contents/MacOS/update", "new updater", ReleaseFile::Lzma2});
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
    engine->resetAfterCancel();

    // The next run for the same version continues in the same folder.
    const QString work = config->m_tempDir;
    *stall = false;
    startStepOne();
    EXPECT_EQ(config->m_tempDir, work);
    EXPECT_TRUE(log().contains("Previous update session for v. 5000 found"));
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(finished->count(), 1) << log().toStdString();
    for (const QString& key : keys)
        EXPECT_TRUE(QFileInfo::exists(work + "/" + key)) << key.toStdString();
}

// At the end of step two only the session's own working folder is removed:
// an update.ini that has gone leaves the folder alone, one that names a
// folder of someone else's does not get it deleted.
TEST_F(UpdateSessionTest, StepTwoCleanupRemovesOnlyItsOwnFolder)
{
    const QString victim = install.root() + "/victim";
    ASSERT_TRUE(FakeInstallation::writeFile(victim + "/precious.txt", "keep"));
    const QStringList victimBefore = treeListing(victim);
    for (bool iniGone : {true, false}) {
        SCOPED_TRACE(iniGone ? "update.ini gone" : "update.ini names another folder");
        serve(updaterRelease());
        startStepOne();
        ASSERT_TRUE(waitForEnd());
        ASSERT_EQ(finished->count(), 1) << log().toStdString();
        const QString work = config->m_tempDir;
        const QString sessionIni = work + "/SharedSupport/update.ini";

        serve(clientRelease());
        startStepTwo(work);
        ASSERT_TRUE(FakeInstallation::writeFile(Configuration::argsFilePath(), "args"));
        if (iniGone) {
            ASSERT_TRUE(QFile::remove(sessionIni));
        } else {
            ASSERT_TRUE(UpdateIniData::modify(kVersion, victim, install.contentsDir(), "client_macosx"));
        }
        ASSERT_TRUE(waitForEnd());
        ASSERT_EQ(finished->count(), 1) << log().toStdString();
        EXPECT_TRUE(log().contains("Temporary files removed."));
        EXPECT_FALSE(QFileInfo::exists(Configuration::argsFilePath()));
        EXPECT_TRUE(QFileInfo(work + "/SharedSupport/update.app/Contents/MacOS/update").isFile());
        EXPECT_FALSE(QFileInfo::exists(sessionIni)); // gone, or removed as a whole file
        EXPECT_EQ(treeListing(victim), victimBefore);
        Platform::setApplicationDir(install.appDir());
        ASSERT_TRUE(QDir(work).removeRecursively());
        QFile::remove(install.sharedSupportDir() + "/update.ini");
    }
}

// The engine and its task tree go while a download is in flight: nothing
// reaches the dead tasks, what has arrived stays, and the next run for the
// same version continues the session and completes it.
TEST_F(UpdateSessionTest, TreeDestroyedDuringDownloadThenSessionContinues)
{
    TestRelease release = updaterRelease();
    serveStalling(release, {"Frameworks/libupd.dylib._lzma2_"});
    startStepOne();
    ASSERT_TRUE(waitFor([&] { return http->inFlight() >= 1 && http->requestCount() >= 3; }));
    const QString work = config->m_tempDir;
    const QString partial = downloaded("Frameworks/libupd.dylib._lzma2_");
    ASSERT_TRUE(waitFor([&] { return bytesArrived() == kStallAfter; }));
    engine.reset();
    EXPECT_TRUE(root.isNull());
    http->dropStalled();
    drainEvents();
    EXPECT_EQ(QFileInfo(partial).size(), kStallAfter);

    *stall = false;
    const int before = http->requestCount("/5000/" + release.productIniName().toUtf8() + "._lzma2_");
    startStepOne();
    EXPECT_EQ(config->m_tempDir, work);
    EXPECT_TRUE(log().contains("Previous update session for v. 5000 found"));
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(finished->count(), 1) << log().toStdString();
    // The verified product ini of the first run was used again.
    EXPECT_EQ(http->requestCount("/5000/" + release.productIniName().toUtf8() + "._lzma2_"), before);
}

// A required pre-install command that fails ends the session before the
// replacement starts: the installation is as it was.
TEST_F(UpdateSessionTest, FailingPreInstallCommandStopsBeforeReplacement)
{
    TestRelease release = clientRelease();
    release.addFile({"client", "pre.sh", "#!/bin/sh\nexit 1\n"});
    release.addLine("preinstall", "pre.sh", "mac");
    serve(release);
    const QStringList before = installed(install);
    startStepTwo(stepTwoFolder());
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(canceled->count(), 1);
    EXPECT_FALSE(log().contains("User aborted update"));
    ASSERT_EQ(rootEnd.children.size(), 7);
    EXPECT_EQ(rootEnd.states.at(2), TaskSpecification::TASK_FINISHED); // downloads
    EXPECT_EQ(rootEnd.states.at(3), TaskSpecification::TASK_FAILED);   // pre-install
    for (int i = 4; i < 7; ++i)
        EXPECT_EQ(rootEnd.states.at(i), TaskSpecification::TASK_IDLE);
    EXPECT_EQ(installed(install), before);
}

// A post-install program that did not change in this release is fetched by
// nobody: it runs from a copy of the installed one, once, and the update
// succeeds; a changed one is downloaded and runs as before. The same in step
// one, whose program of the common group is installed under SharedSupport.
TEST_F(UpdateSessionTest, AnUnchangedPostInstallProgramStillRuns)
{
    const QByteArray script = "#!/bin/sh\necho \"$1\" >> \"$PWD/../post-runs\"\n";
    struct Case
    {
        int step;
        bool changed;
    };
    for (const Case c : {Case{1, false}, Case{1, true}, Case{0, false}, Case{0, true}}) {
        const QString runs = install.tempRoot() + "/post-runs";
        QFile::remove(runs);
        TestRelease release = c.step ? clientRelease() : updaterRelease();
        const QString group = c.step ? "client" : "common_client";
        const QString installedCopy = (c.step ? install.contentsDir() : install.sharedSupportDir()) + "/post.sh";
        release.addFile({group, "post.sh", script});
        release.addLine("postinstall", "post.sh", "mac, ran");
        ASSERT_TRUE(FakeInstallation::writeFile(installedCopy, c.changed ? "#!/bin/sh\nexit 1\n" : script));
        serve(release);
        if (c.step) {
            startStepTwo(stepTwoFolder());
        } else {
            Platform::setApplicationDir(install.appDir());
            startStepOne();
        }
        ASSERT_TRUE(waitForEnd());
        EXPECT_EQ(finished->count(), 1) << c.step << c.changed << log().toStdString();
        EXPECT_TRUE(log().contains("post.sh completed sucessfully")) << c.step << c.changed;
        EXPECT_EQ(FakeInstallation::readFile(runs), QByteArray("--ran\n")) << c.step << c.changed;
        EXPECT_EQ(http->requestCount("/5000/" + group.toUtf8() + "/post.sh"), c.changed ? 1 : 0) << c.step << c.changed;
        EXPECT_EQ(FakeInstallation::readFile(installedCopy), c.step == 1 || !c.changed ? script : "#!/bin/sh\nexit 1\n");
        engine.reset();
        QDir(config->m_tempDir).removeRecursively();
        QFile::remove(installedCopy);
    }
}

// A cancel that comes once every file is in place no longer stops the chain:
// the dropped files are deleted, the post-install work runs and the session
// ends finished, never half done.
TEST_F(UpdateSessionTest, CancelOnceTheFilesAreInPlaceFinishesTheUpdate)
{
    const QString work = stepTwoFolder();
    serve(clientRelease());
    startStepTwo(work);
    auto* list = root->findChild<FileReplaceListTaskSpecification*>();
    ASSERT_NE(list, nullptr);
    QObject::connect(list, &TaskSpecification::finished, engine.get(), [this] { engine->cancelUpdate(); });
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(finished->count(), 1) << log().toStdString();
    EXPECT_EQ(canceled->count(), 0);
    EXPECT_TRUE(log().contains("The new files are in place; the update is being finished")) << log().toStdString();
    EXPECT_FALSE(log().contains("User aborted update"));
    for (int state : rootEnd.states)
        EXPECT_EQ(state, TaskSpecification::TASK_FINISHED);
    const QString c = install.contentsDir();
    EXPECT_EQ(FakeInstallation::readFile(c + "/MacOS/client"), "new client");
    EXPECT_FALSE(QFileInfo::exists(c + "/Resources/old.txt"));
}

// A replacement killed in the middle left files new and their originals kept
// in its working folder. A session of the same version that goes on there and
// fails before its own replacement, or a session of another version that
// removes that folder, first puts the originals back.
TEST_F(UpdateSessionTest, FilesAKilledReplacementLeftNewGoBackWhenItsSessionDoesNotComplete)
{
    const QString c = install.contentsDir();
    const QStringList before = installed(install);
    for (const bool sameVersion : {true, false}) {
        SCOPED_TRACE(sameVersion ? "same version fails" : "other version");
        const QString work = sameVersion ? stepTwoFolder() : install.tempRoot() + "/quillmore_temp_3";
        ASSERT_TRUE(QDir().mkpath(work));
        // What the killed run had done: the client replaced, a file created.
        ReplaceJournal journal(work, c + "/");
        const QString kept = BesideFile::keep(c + "/MacOS/client", journal.keepDir());
        ASSERT_FALSE(kept.isEmpty());
        ASSERT_TRUE(journal.record(RollbackData(RollbackData::FILE_RESTORE, c + "/MacOS/client", kept)));
        ASSERT_TRUE(FakeInstallation::writeFile(c + "/MacOS/client.new", "new client"));
        ASSERT_TRUE(BesideFile::renameOver(c + "/MacOS/client.new", c + "/MacOS/client"));
        ASSERT_TRUE(journal.record(RollbackData(RollbackData::FILE_CREATE, c + "/Resources/new.txt")));
        ASSERT_TRUE(FakeInstallation::writeFile(c + "/Resources/new.txt", "new"));
        if (sameVersion) {
            serveHandler([](const HttpRequest&) { return HttpResponse::notFound(); });
            startStepTwo(work);
            ASSERT_TRUE(waitForEnd());
            EXPECT_EQ(canceled->count(), 1);
            EXPECT_TRUE(QFileInfo::exists(work)); // kept for a later attempt
        } else {
            ASSERT_TRUE(UpdateIniData::modify(4000, work, c, "update_macosx"));
            serve(updaterRelease());
            startStepOne();
            EXPECT_FALSE(QFileInfo::exists(work));
            ASSERT_TRUE(waitForEnd());
        }
        EXPECT_TRUE(log().contains("Restoring the files of an interrupted update")) << log().toStdString();
        EXPECT_EQ(installed(install), before);
        EXPECT_FALSE(QFileInfo::exists(ReplaceJournal::pathIn(work)));
        Platform::setApplicationDir(install.appDir());
        QDir(work).removeRecursively();
        QFile::remove(install.sharedSupportDir() + "/update.ini");
    }
}

// A cancelled session of another version is cleaned up by the next run:
// its folder emptied and removed, update.ini written anew.
TEST_F(UpdateSessionTest, SessionOfAnotherVersionIsCleanedUp)
{
    const QString old = install.tempRoot() + "/quillmore_temp_3";
    ASSERT_TRUE(FakeInstallation::writeFile(old + "/Frameworks/stale._lzma2_", "stale"));
    ASSERT_TRUE(UpdateIniData::modify(4000, old, install.contentsDir(), "update_macosx"));
    serve(updaterRelease());
    startStepOne();
    EXPECT_TRUE(log().contains(QString("Cleanup previous session (v. 4000, %1) files...").arg(old)));
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_NE(config->m_tempDir, old);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(finished->count(), 1) << log().toStdString();
}

// The once-a-second poll is the stall watchdog's clock: sixteen polls
// without a byte restart a silent transfer.
TEST_F(UpdateSessionTest, PollDrivesTheStallWatchdog)
{
    TestRelease release = updaterRelease();
    serveStalling(release, {"Frameworks/libupd.dylib._lzma2_"});
    startStepOne();
    const QByteArray path = "/5000/updater/Frameworks/libupd.dylib._lzma2_";
    ASSERT_TRUE(waitFor([&] { return http->requestCount(path) == 1 && http->inFlight() >= 1; }));
    ASSERT_TRUE(waitFor([&] { return bytesArrived() == kStallAfter; }));
    engine->p_Timer->stop(); // the test is the clock
    QSignalSpy polls(engine.get(), &UpdateEngine::downloadProgress);
    for (int i = 0; i < 15; ++i)
        engine->onTimer();
    drainEvents();
    EXPECT_EQ(http->requestCount(path), 1);
    ASSERT_EQ(polls.count(), 15);
    EXPECT_TRUE(polls.last().at(3).toBool()); // a download is active
    *stall = false;
    engine->onTimer();
    ASSERT_TRUE(waitFor([&] { return http->requestCount(path) == 2; }));
    EXPECT_TRUE(log().contains("file updater/Frameworks/libupd.dylib._lzma2_ timed out"));
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(finished->count(), 1) << log().toStdString();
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
