// The update engine's session preparation: previous sessions in update.ini
// (continued, cleaned up, or ignored when update.ini names a folder that is
// not one of ours), the proxy, and the removal of older versions' files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>

#include <memory>

#include "besidefile.h"
#include "configuration.h"
#include "replacejournal.h"
#include "support/fakeinstallation.h"
#include "support/messagecapture.h"
#include "support/treedigest.h"
#include "updateengine.h"
#include "updateinidata.h"

using namespace testsupport;

namespace {

// The version that the sessions under test belong to; 6000 stands for another one. Some expected
// messages spell out "v. 7000", so they have to change along with this value.
constexpr int kVersion = 7000;

// Collects the first argument of each recorded signal as text, in the order of emission.
QStringList texts(const QSignalSpy& spy)
{
    QStringList out;
    for (const QList<QVariant>& args : spy)
        out.append(args.at(0).toString());
    return out;
}

// Gives each test its own installation, private temporary folder and configuration. A test first
// lays out update.ini and the working folders, then calls makeEngine() and initialize(), and
// compares the folders and the recorded signals with what it expects.
class UpdateEngineTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so no test goes on with an empty
    // root, from which its paths would start at the top of the file system.
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        root = install.tempRoot();
        ASSERT_FALSE(root.isEmpty());
        config.m_versionNumber = kVersion;
        config.m_clientType = Configuration::clientTypeName(0);
    }

    // May be called repeatedly in one test: each call replaces the engine and its spies, so the
    // signal counts start at zero again. The configuration is not replaced, and m_tempDir keeps
    // its value from the previous engine until initialize() sets it.
    void makeEngine()
    {
        engine = std::make_unique<UpdateEngine>(&config, nullptr);
        messages = std::make_unique<QSignalSpy>(engine.get(), &UpdateEngine::message);
        fatal = std::make_unique<QSignalSpy>(engine.get(), &UpdateEngine::fatalError);
        errors = std::make_unique<QSignalSpy>(engine.get(), &UpdateEngine::error);
    }

    QString ini() const { return install.sharedSupportDir() + "/update.ini"; }

    // The values reach the disk when the QSettings object is destroyed at the end of the function,
    // so the file is complete before an engine reads it. Keys already in the file are kept.
    // Channel/beta has nothing to do with the session; it shows later whether update.ini was kept
    // or written anew.
    void writeSession(int version, const QString& dir)
    {
        QSettings settings(ini(), QSettings::IniFormat);
        settings.setValue("Channel/beta", true);
        settings.setValue("current/version", version);
        settings.setValue("current/dir", dir);
        settings.setValue("current/qm7dir", install.contentsDir() + "/");
        settings.setValue("current/type", "update_macosx");
    }

    // A working folder that step one handed over to step two: only the copy
    // of the session state in it names it.
    QString makeStepTwoFolder(const QString& name, int version, const QString& qm7dir)
    {
        // Same keys as in writeSession(), but stored inside the working folder itself. The
        // parameter qm7dir decides which installation the session belongs to.
        const QString dir = root + "/" + name;
        QSettings settings(dir + "/SharedSupport/update.ini", QSettings::IniFormat);
        settings.setValue("current/version", version);
        settings.setValue("current/dir", dir);
        settings.setValue("current/qm7dir", qm7dir);
        settings.setValue("current/type", "client_macosx");
        // Writes now, so that the status below covers the write too; an error in the destructor
        // would go unnoticed.
        settings.sync();
        EXPECT_EQ(settings.status(), QSettings::NoError);
        return dir;
    }

    // A folder outside the private temporary folder that must survive.
    QString makeVictim()
    {
        // Files at two depths show both a deletion at the top and one that descends into
        // subfolders. The checks are EXPECT because GoogleTest allows ASSERT only in functions
        // that return void.
        const QString victim = install.root() + "/victim";
        EXPECT_TRUE(FakeInstallation::writeFile(victim + "/precious.txt", "keep me"));
        EXPECT_TRUE(FakeInstallation::writeFile(victim + "/sub/deep.txt", "keep me too"));
        return victim;
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // spies go before the engine and the engine before the configuration it points to.
    FakeInstallation install;
    QString root;
    Configuration config;
    std::unique_ptr<UpdateEngine> engine;
    std::unique_ptr<QSignalSpy> messages, fatal, errors;
};

TEST_F(UpdateEngineTest, FreshSessionGetsNewWorkingFolder)
{
    makeEngine();
    ASSERT_TRUE(engine->initialize());
    EXPECT_EQ(engine->m_State, UpdateEngine::POST_INIT);
    EXPECT_TRUE(engine->isActive());
    EXPECT_EQ(config.m_tempDir, root + "/quillmore_temp_0");
    EXPECT_TRUE(QFileInfo(config.m_tempDir).isDir());
    int version = 0;
    QString dir;
    // Null is passed for the fields that this test does not ask for.
    ASSERT_TRUE(UpdateIniData::get(&version, nullptr, &dir, nullptr));
    EXPECT_EQ(version, kVersion);
    EXPECT_EQ(dir, config.m_tempDir);
    EXPECT_EQ(fatal->count(), 0);
    EXPECT_EQ(errors->count(), 0);
}

TEST_F(UpdateEngineTest, SessionOfSameVersionIsContinued)
{
    // Number 4 tells a continued session from a new one, which would get quillmore_temp_0 in this
    // empty root.
    const QString dir = root + "/quillmore_temp_4";
    ASSERT_TRUE(FakeInstallation::writeFile(dir + "/Frameworks/part.dylib", "downloaded before"));
    writeSession(kVersion, dir);
    makeEngine();
    ASSERT_TRUE(engine->initialize());
    EXPECT_EQ(config.m_tempDir, dir);
    EXPECT_EQ(config.m_qm7Dir, install.contentsDir() + "/");
    EXPECT_EQ(FakeInstallation::readFile(dir + "/Frameworks/part.dylib"), "downloaded before");
    EXPECT_TRUE(texts(*messages).contains("Previous update session for v. 7000 found"));
    EXPECT_TRUE(QSettings(ini(), QSettings::IniFormat).value("Channel/beta").toBool());
}

// The session of another version is removed, links in it as links: what they
// point to outside stays as it was.
TEST_F(UpdateEngineTest, SessionOfOtherVersionIsRemovedWithoutFollowingLinks)
{
    const QString victim = makeVictim();
    const QStringList before = treeListing(victim);
    const QString dir = root + "/quillmore_temp_4";
    ASSERT_TRUE(FakeInstallation::writeFile(dir + "/a/b/file.bin", "old"));
    // QDir leaves hidden files out of its listings unless asked for them, and one that is left
    // behind would keep the folder from being removed.
    ASSERT_TRUE(FakeInstallation::writeFile(dir + "/.hidden", "old"));
    ASSERT_TRUE(QFile::link(victim, dir + "/a/dirlink"));
    ASSERT_TRUE(QFile::link(victim + "/precious.txt", dir + "/filelink"));
    // The target does not exist, so QFileInfo::exists() is false for this link although the link
    // itself is there. A removal that relied on that check would miss it.
    ASSERT_TRUE(QFile::link(dir + "/nowhere", dir + "/dangling"));
    writeSession(6000, dir);
    makeEngine();
    ASSERT_TRUE(engine->initialize());
    EXPECT_FALSE(QFileInfo::exists(dir));
    // exists() follows links, so it alone would also be satisfied by a dangling link in the
    // folder's place.
    EXPECT_FALSE(QFileInfo(dir).isSymLink());
    EXPECT_EQ(treeListing(victim), before);
    const QStringList lines = texts(*messages);
    EXPECT_TRUE(lines.contains(QString("Cleanup previous session (v. 6000, %1) files...").arg(dir)));
    EXPECT_TRUE(lines.contains("Ok"));
    EXPECT_EQ(config.m_tempDir, root + "/quillmore_temp_0");
    // update.ini was deleted as a whole and written anew for this session.
    QSettings settings(ini(), QSettings::IniFormat);
    EXPECT_FALSE(settings.contains("Channel/beta"));
    EXPECT_EQ(settings.value("current/version").toInt(), kVersion);
}

// Step one removes the installation's update.ini before it hands over, so a
// step two that was killed is named only by the copy in its working folder.
// The next step one continues such a session of its version and discards one
// of another version, putting back what its replacement had made new; a
// session of another installation is left alone.
TEST_F(UpdateEngineTest, StepOneTakesOverTheWorkingFoldersOfAnInterruptedStepTwo)
{
    // Three sessions with three outcomes: folder 2 has the right version and installation and is
    // continued, folder 5 has another version and is rolled back and removed, folder 7 belongs to
    // another installation and stays untouched. The installation's own update.ini is not written,
    // so the folders can be found only by looking through the root.
    const QString qm7dir = install.contentsDir() + "/";
    const QString same = makeStepTwoFolder("quillmore_temp_2", kVersion, qm7dir);
    ASSERT_TRUE(FakeInstallation::writeFile(same + "/Resources/a.txt", "downloaded before"));
    const QString other = makeStepTwoFolder("quillmore_temp_5", 6000, qm7dir);
    const QString foreign = makeStepTwoFolder("quillmore_temp_7", 6000, install.root() + "/Other.app/Contents/");
    // Creates the other installation too, so that the foreign session names a folder that exists.
    ASSERT_TRUE(QDir().mkpath(install.root() + "/Other.app/Contents"));
    const QStringList foreignBefore = treeListing(foreign);

    // The killed replacement of the other version had replaced a.txt.
    const QString a = install.contentsDir() + "/Resources/a.txt";
    ASSERT_TRUE(FakeInstallation::writeFile(a, "old a"));
    ReplaceJournal journal(other, qm7dir);
    // Replays the steps of a replacement up to the kill: keep the old file, record in the journal
    // where it is kept, write the new file beside the target, rename it over. The record comes
    // before the rename, so that a kill between the two still leaves a way back. Afterwards a.txt
    // holds "new a", and "old a" exists only in the kept copy.
    const QString kept = BesideFile::keep(a, journal.keepDir());
    ASSERT_FALSE(kept.isEmpty());
    ASSERT_TRUE(journal.record(RollbackData(RollbackData::FILE_RESTORE, qm7dir + "Resources/a.txt", kept)));
    ASSERT_TRUE(FakeInstallation::writeFile(a + ".new", "new a"));
    ASSERT_TRUE(BesideFile::renameOver(a + ".new", a));

    makeEngine();
    ASSERT_TRUE(engine->initialize());
    EXPECT_EQ(config.m_tempDir, same);
    EXPECT_EQ(config.m_qm7Dir, qm7dir);
    EXPECT_EQ(FakeInstallation::readFile(same + "/Resources/a.txt"), "downloaded before");
    const QStringList lines = texts(*messages);
    EXPECT_TRUE(lines.contains("Previous update session for v. 7000 found")) << lines.join("\n").toStdString();
    EXPECT_TRUE(lines.contains(QString("Cleanup previous session (v. 6000, %1) files...").arg(other)));
    // The installation held "new a" before initialize(), so this content can only come from the
    // rollback. The journal thus has to be used before its working folder is deleted.
    EXPECT_EQ(FakeInstallation::readFile(a), "old a");
    EXPECT_FALSE(QFileInfo::exists(other));
    EXPECT_EQ(treeListing(foreign), foreignBefore);
    int version = 0;
    QString dir;
    // The installation's update.ini, absent until now, names the continued folder after
    // initialize().
    ASSERT_TRUE(UpdateIniData::get(&version, nullptr, &dir, nullptr));
    EXPECT_EQ(dir, same);
}

// A step two that still runs from its folder (its window still open after a
// failure) keeps it: a new session neither continues nor removes it.
TEST_F(UpdateEngineTest, TheWorkingFolderOfARunningStepTwoIsLeftAlone)
{
    const QString qm7dir = install.contentsDir() + "/";
    const QString running = makeStepTwoFolder("quillmore_temp_1", kVersion, qm7dir);
    const QString older = makeStepTwoFolder("quillmore_temp_2", 6000, qm7dir);
    // Both versions are tried, since without a running program folder 1 would be continued and
    // folder 2 removed. A copy of sleep stands at the path of the updater in each folder, so the
    // process runs from there. It lasts 30 seconds, which the checks must not exceed.
    QProcess programs[2];
    for (int i = 0; i < 2; ++i) {
        const QString program = (i == 0 ? running : older) + "/SharedSupport/update.app/Contents/MacOS/update";
        ASSERT_TRUE(QDir().mkpath(QFileInfo(program).path()));
        ASSERT_TRUE(QFile::copy("/bin/sleep", program));
        programs[i].start(program, {"30"});
        ASSERT_TRUE(programs[i].waitForStarted());
    }
    // Taken after the programs were copied in, so that they belong to the expected state.
    const QStringList before = treeListing(root);

    makeEngine();
    ASSERT_TRUE(engine->initialize());
    EXPECT_EQ(config.m_tempDir, root + "/quillmore_temp_0");
    QStringList now = treeListing(root);
    // Drops the entry of the new working folder before comparing. The blank in the pattern ends
    // the name, so a longer name with the same beginning would not match. Without a match value(0)
    // is an empty string and nothing is dropped, which the comparison then reports.
    now.removeAll(now.filter(QRegularExpression("^quillmore_temp_0 ")).value(0));
    EXPECT_EQ(now, before);
    EXPECT_FALSE(texts(*messages).join("\n").contains("Previous update session"));
    for (QProcess& program : programs) {
        program.kill();
        program.waitForFinished();
    }
}

// Step two runs from its own working folder and leaves the others alone.
TEST_F(UpdateEngineTest, StepTwoTakesOverNoOtherWorkingFolder)
{
    const QString stepTwo = makeStepTwoFolder("quillmore_temp_3", kVersion, install.contentsDir() + "/");
    const QStringList before = treeListing(stepTwo);
    // With 1 the engine acts as step two. Version and installation of the folder both match, so a
    // step one would have continued it.
    config.m_clientUpdate = 1;
    makeEngine();
    ASSERT_TRUE(engine->initialize());
    EXPECT_NE(config.m_tempDir, stepTwo);
    EXPECT_EQ(treeListing(stepTwo), before);
}

// update.ini is not ours: whatever folder it names outside our working
// folders is neither emptied nor taken as the working folder.
TEST_F(UpdateEngineTest, UpdateIniCannotSteerDeletes)
{
    const QString victim = makeVictim();
    const QStringList before = treeListing(victim);
    // The name has the right form but the link leads to the victim, so a check of the name alone
    // would let deletes through to it.
    ASSERT_TRUE(QFile::link(victim, root + "/quillmore_temp_7"));
    ASSERT_TRUE(QDir().mkpath(root + "/notours"));
    ASSERT_TRUE(FakeInstallation::writeFile(root + "/notours/x", "x"));
    ASSERT_TRUE(QDir().mkpath(root + "/quillmore_temp_0012"));
    const QString named[] = {
        victim,                          // outside
        root + "/../../victim",          // outside by ".."
        root + "/quillmore_temp_7",      // a link named like ours
        root + "/quillmore_temp_7/sub",  // through that link
        root + "/notours",               // inside, but not a session folder
        root + "/quillmore_temp_0012",   // not a name we make
        root,                            // the private folder itself
        "quillmore_temp_3",              // relative
    };
    // Taken once all decoys are in place. Each round has to bring the root back to exactly this
    // state.
    const QStringList rootBefore = treeListing(root);
    for (const QString& dir : named) {
        // The other version would lead to the cleanup and the same version to continuing the
        // session, so each folder is tried on both paths: 8 * 2 = 16 rounds.
        for (int version : {6000, kVersion}) {
            SCOPED_TRACE((dir + " " + QString::number(version)).toStdString());
            writeSession(version, dir);
            MessageCapture log;
            makeEngine();
            ASSERT_TRUE(engine->initialize());
            EXPECT_EQ(treeListing(victim), before);
            EXPECT_EQ(config.m_tempDir, root + "/quillmore_temp_0");
            // The message is required only where the named folder exists; a name that leads
            // nowhere may be passed over without it.
            EXPECT_TRUE(log.contains("Ignoring the session in update.ini") || !QFileInfo::exists(dir));
            EXPECT_FALSE(texts(*messages).join("\n").contains("Cleanup previous session"));
            // What we made ourselves goes; nothing else in the private folder changed.
            ASSERT_TRUE(QDir(config.m_tempDir).removeRecursively());
            // The removal before this check also frees number 0, so the next round again expects
            // quillmore_temp_0.
            EXPECT_EQ(treeListing(root), rootBefore);
        }
    }
}

TEST_F(UpdateEngineTest, InvalidProxyIsFatalInInitialize)
{
    // Texts that do not parse, and texts that parse but name no host (a host
    // and port without a scheme parse as a scheme and a path).
    for (const char* text : {"http://[not an address", "proxy.example:8080", "localhost:3128", "http://",
                             "http:///path", "file:///tmp/x"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(FakeInstallation::writeFile(ini(), QByteArray("[update]\nproxy=") + text + "\n"));
        makeEngine();
        // The constructor has to stay silent. The proxy is reported by initialize(), when the
        // caller has had the chance to connect to the signals.
        EXPECT_EQ(fatal->count(), 0);
        EXPECT_FALSE(engine->initialize());
        ASSERT_EQ(fatal->count(), 1);
        EXPECT_EQ(fatal->at(0).at(0).toString(), QString("'%1' is an invalid proxy specification").arg(text));
        // A failed initialize() leaves the state as it was before the call.
        EXPECT_EQ(engine->m_State, UpdateEngine::PRE_INIT);
        EXPECT_FALSE(engine->isActive());
        // The proxy is refused before a working folder is made, so nothing is left behind to clean
        // up.
        EXPECT_FALSE(QFileInfo::exists(root + "/quillmore_temp_0"));
    }
}

TEST_F(UpdateEngineTest, ProxyFromUpdateIni)
{
    struct Case { const char* text; QNetworkProxy::ProxyType type; const char* host; int port; };
    // An empty value means no proxy. Without a port 3128 is used, and without a scheme the leading
    // "//" still marks the host. Percent encoding in the host is decoded, so pr%6Fxy.example
    // becomes proxy.example.
    const Case cases[] = {
        {"", QNetworkProxy::NoProxy, "", 0},
        {"http://proxy.example", QNetworkProxy::HttpProxy, "proxy.example", 3128},
        {"http://proxy.example:8080/", QNetworkProxy::HttpProxy, "proxy.example", 8080},
        {"http://user:secret@pr%6Fxy.example:81", QNetworkProxy::HttpProxy, "proxy.example", 81},
        {"//proxy.example:80", QNetworkProxy::HttpProxy, "proxy.example", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(FakeInstallation::writeFile(ini(), QByteArray("[update]\nproxy=") + c.text + "\n"));
        makeEngine();
        ASSERT_TRUE(engine->initialize());
        const QNetworkProxy proxy = engine->p_Nam->proxy();
        EXPECT_EQ(proxy.type(), c.type);
        // Host and port are compared only for an HTTP proxy, so the "" and 0 in the first row are
        // placeholders.
        if (c.type == QNetworkProxy::HttpProxy) {
            EXPECT_EQ(proxy.hostName(), c.host);
            EXPECT_EQ(proxy.port(), c.port);
            // The row with user:secret is the one that matters here: the credentials in the
            // address are not taken over into the proxy.
            EXPECT_TRUE(proxy.user().isEmpty());
            EXPECT_TRUE(proxy.password().isEmpty());
        }
        // initialize() has made a folder and recorded the session in update.ini. Both are removed
        // so that the next row starts as a fresh session.
        ASSERT_TRUE(QDir(config.m_tempDir).removeRecursively());
        QFile::remove(ini());
    }
}

TEST_F(UpdateEngineTest, CancelOutsideARunningSessionDoesNothing)
{
    makeEngine();
    // makeEngine() does not watch this signal, so the test needs a spy of its own.
    QSignalSpy canceled(engine.get(), &UpdateEngine::updateCanceled);
    engine->cancelUpdate();
    EXPECT_EQ(engine->m_State, UpdateEngine::PRE_INIT);
    ASSERT_TRUE(engine->initialize());
    engine->cancelUpdate();
    // Cancelling is tried before and after initialize(). In both states it neither changes the
    // state nor emits updateCanceled, and no task exists afterwards.
    EXPECT_EQ(engine->m_State, UpdateEngine::POST_INIT);
    EXPECT_EQ(canceled.count(), 0);
    EXPECT_EQ(engine->p_Task, nullptr);
}

using UpdateEngineDeathTest = UpdateEngineTest;

// Calls out of order are programming errors: the check names its expression.
TEST_F(UpdateEngineDeathTest, StateChecksNameTheirExpression)
{
    makeEngine();
    // EXPECT_DEATH runs its statement in a child process, so the engine here stays in PRE_INIT and
    // can still be initialized below. The pattern is the source text of the failed check, blanks
    // included: this one has none around ==, the next ones do. Reformatting a check in the engine
    // therefore breaks its pattern.
    EXPECT_DEATH(engine->resetAfterCancel(), "\"m_State==CANCELED\"");
    EXPECT_DEATH(engine->startUpdate(), "\"m_State == POST_INIT\"");
    ASSERT_TRUE(engine->initialize());
    EXPECT_DEATH(engine->initialize(), "\"m_State == PRE_INIT\"");
}

TEST_F(UpdateEngineTest, RemoveOldFiles)
{
    const QString dir = install.root() + "/bin";
    const QString victim = makeVictim();
    const QStringList before = treeListing(victim);
    {
        // The first call finds an empty folder and must not report any removal.
        ASSERT_TRUE(QDir().mkpath(dir));
        MessageCapture log;
        UpdateEngine::removeOldFiles(dir);
        EXPECT_FALSE(log.contains("Remove old file:"));
    }
    // The prefix _old_ alone is not enough for a removal: _old_other has it and stays, and so does
    // update, which lacks it.
    for (const char* name : {"_old_update", "_old_libqgif.so", "_old_libsqlite.so", "_old_other", "update"})
        ASSERT_TRUE(FakeInstallation::writeFile(dir + "/" + name, "x"));
    // This link matches one of the removed names. The link has to go while the file it points to,
    // outside the folder, stays.
    ASSERT_TRUE(QFile::link(victim + "/precious.txt", dir + "/_old_libQtGui.so.4"));
    MessageCapture log;
    UpdateEngine::removeOldFiles(dir);
    // QDir::System makes the listing include broken links as well, so a leftover one would show up
    // here.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot),
              (QStringList{"_old_other", "update"}));
    // Four removals: _old_update, _old_libqgif.so, _old_libsqlite.so and the link
    // _old_libQtGui.so.4.
    EXPECT_EQ(log.lines().filter("Remove old file:").size(), 4);
    EXPECT_EQ(treeListing(victim), before);
}

TEST_F(UpdateEngineTest, RemoveQt4FilesRemovesLinksAsLinks)
{
    const QString victim = makeVictim();
    const QStringList before = treeListing(victim);
    const QString shared = install.sharedSupportDir() + "/";
    const QString frameworks = install.contentsDir() + "/Frameworks";
    // The cases differ in kind: QtCore is a real folder with content, QtGui and QtSql are links to
    // the victim, and QtNetwork is a link without a target. QtKeep begins like the others but is
    // not on the list of names to remove, so it has to stay.
    ASSERT_TRUE(FakeInstallation::writeFile(frameworks + "/QtCore.framework/Versions/4/QtCore", "qt4"));
    ASSERT_TRUE(FakeInstallation::writeFile(frameworks + "/QtKeep.framework/x", "keep"));
    ASSERT_TRUE(QFile::link(victim, frameworks + "/QtGui.framework"));
    ASSERT_TRUE(QDir().mkpath(shared + "crashpost.app/Contents/Frameworks"));
    ASSERT_TRUE(QFile::link(victim, shared + "crashpost.app/Contents/Frameworks/QtSql.framework"));
    ASSERT_TRUE(QDir().mkpath(shared + "update.app/Contents/Frameworks"));
    ASSERT_TRUE(QFile::link(frameworks + "/QtNetwork.framework",
                            shared + "update.app/Contents/Frameworks/QtNetwork.framework"));
    // Only the SharedSupport folder is passed. The Frameworks folder of the installation and those
    // of the two programs inside SharedSupport are reached from it.
    UpdateEngine::removeQt4Files(shared);
    EXPECT_FALSE(QFileInfo::exists(frameworks + "/QtCore.framework"));
    EXPECT_FALSE(QFileInfo(frameworks + "/QtGui.framework").isSymLink());
    EXPECT_TRUE(QFileInfo::exists(frameworks + "/QtKeep.framework/x"));
    EXPECT_FALSE(QFileInfo(shared + "crashpost.app/Contents/Frameworks/QtSql.framework").isSymLink());
    // This link never had a target, so exists() would be false even if it were still there. Only
    // isSymLink() shows whether it was removed.
    EXPECT_FALSE(QFileInfo(shared + "update.app/Contents/Frameworks/QtNetwork.framework").isSymLink());
    EXPECT_EQ(treeListing(victim), before);
}

} // namespace
