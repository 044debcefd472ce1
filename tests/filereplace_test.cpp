// A release made by the test against a fake installation: the product ini
// read into work lists, the files installed by the replacement list, and a
// table of failures after each of which the installation must be exactly as
// it was (paths, bytes, modes, link texts).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "filereplacetaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalllisttaskspecification.h"
#include "support/ensemblepatchfixture.h"
#include "support/packedfixture.h"
#include "support/releasefixture.h"
#include "support/testfiles.h"
#include "support/treedigest.h"
#include "support/waitfor.h"

using namespace testsupport;

namespace {

const QByteArray kOldTool = QByteArray("old tool body, version one\n").repeated(200);
const QByteArray kNewTool = QByteArray("new tool body, version two!\n").repeated(210);

// What a release can be made to get wrong.
enum Fault {
    NoFault,
    WrongDigestInTheMiddle, // an unpacked file differs from the digest listed for it
    BrokenPatch,            // the patch is not an ensemble patch
    FailingPreInstall,      // a required pre-install command exits with 1
    FileWhereFolderIsNeeded,
    DiskFull,               // a large new file cannot be written
    GzipGrowsPastListedSize, // a gzip file decodes to more than its listed size
};

class ReleaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fx.isValid());
        // The installation as it stands before the update.
        ASSERT_TRUE(fx.put(fx.installed("keep.txt"), "unchanged", 0600));
        ASSERT_TRUE(fx.put(fx.installed("changed.txt"), "old changed", 0640));
        ASSERT_TRUE(fx.put(fx.installed("lib/libfoo.dylib"), "old foo", 0644));
        ASSERT_TRUE(fx.put(fx.installed("data.bin"), "old data", 0604));
        ASSERT_TRUE(fx.put(fx.installed("tool"), kOldTool, 0700));
        ASSERT_TRUE(fx.put(fx.installed("obsolete/inner.txt"), "obsolete"));
        ASSERT_TRUE(fx.put(fx.outsideDir() + "/precious", "outside"));
        ASSERT_TRUE(QFile::link(fx.outsideDir(), fx.installed("outlink")));
    }

    // Writes the product ini and the downloads the download list would have
    // left in the working folder.
    void makeRelease(Fault fault)
    {
        const QByteArray fresh = "a new file in a new folder";
        const QByteArray changed = "new changed content";
        const QByteArray foo = "new foo library";
        const QByteArray data = fault == DiskFull ? QByteArray(4 << 20, 'd') : QByteArray("new data");
        const QByteArray newLib = "a new library";
        const QByteArray patch = fault == BrokenPatch ? QByteArray("no patch at all")
                                                      : makeEnsemblePatch(kOldTool, kNewTool);
        const QByteArray packedFoo = makePackedFile(foo);
        const QByteArray packedLib = makePackedFile(newLib);
        const QByteArray gzData = makeGzipFile(data);
        const QByteArray setup = "#!/bin/sh\nexit 1\n";
        ASSERT_FALSE(patch.isEmpty());
        for (const auto& file : {std::make_pair(QString("Frameworks/new.dylib._lzma2_"), packedLib),
                                 std::make_pair(QString("changed.txt"), changed),
                                 std::make_pair(QString("data.bin.gz"), gzData),
                                 std::make_pair(QString("lib/libfoo.dylib._lzma2_"), packedFoo),
                                 std::make_pair(QString("new/dir/fresh.txt"), fresh),
                                 std::make_pair(QString("tool_patch_"), patch),
                                 std::make_pair(QString("setup"), setup)})
            ASSERT_TRUE(fx.put(fx.work(file.first), file.second, 0600));
        const auto line = [](const QByteArray& download, const QByteArray& installed, const QString& target) {
            return QString("%1::%2::%3::%4::%5")
                .arg(sha512Hex(download)).arg(download.size())
                .arg(sha512Hex(installed)).arg(installed.size()).arg(target);
        };
        QString ini = "[client]\n";
        ini += "Frameworks/new.dylib._lzma2_=" + line(packedLib, newLib, "Frameworks/new.dylib") + "\n";
        ini += QString("changed.txt=%1::%2\n").arg(sha512Hex(changed)).arg(changed.size());
        QString dataLine = line(gzData, data, "data.bin");
        if (fault == GzipGrowsPastListedSize)
            dataLine.replace(QString("::%1::data.bin").arg(data.size()), QString("::%1::data.bin").arg(data.size() - 1));
        ini += "data.bin.gz=" + dataLine + "\n";
        ini += "keep.txt=" + sha512Hex("unchanged") + "::9\n";
        ini += "lib/libfoo.dylib._lzma2_="
               + line(packedFoo, fault == WrongDigestInTheMiddle ? "new foo librarX" : foo, "lib/libfoo.dylib") + "\n";
        ini += QString("new/dir/fresh.txt=%1::%2\n").arg(sha512Hex(fresh)).arg(fresh.size());
        ini += "tool._lzma2_=" + line("unused", kNewTool, "tool") + "\n";
        ini += "tool_patch_=" + line(patch, kOldTool, "tool") + "\n";
        ini += QString("setup=%1::%2\n").arg(sha512Hex(setup)).arg(setup.size());
        ini += "[delete]\nobsolete=2\noutlink=1\n";
        if (fault == FailingPreInstall)
            ini += "[preinstall]\nsetup=mac\n";
        ASSERT_TRUE(fx.writeProductIni(ini));
        ASSERT_TRUE(fx.signProductIni());
        if (fault == FileWhereFolderIsNeeded) {
            ASSERT_TRUE(fx.put(fx.installed("new"), "a file named like the new folder"));
        }
    }

    // The step-two chain from the list builder to the deletions; the state of
    // the first task that did not finish, or TASK_FINISHED.
    int update(Fault fault, QStringList* lines)
    {
        MakeDownloadReplaceListTaskSpecification builder(&fx.config, &lists, nullptr, 0.05);
        if (runTask(&builder, lines) != TaskSpecification::TASK_FINISHED)
            return builder.m_state;
        EXPECT_TRUE(lists.downloads.isEmpty()); // everything was already in the working folder
        PrePostInstallListTaskSpecification pre(&lists.preInstall, &fx.config, nullptr, 0.1);
        if (runTask(&pre, lines) != TaskSpecification::TASK_FINISHED)
            return pre.m_state;
        FileReplaceListTaskSpecification replace(&lists.replaces, &lists.deletes, &fx.config, nullptr, 0.4);
        struct rlimit saved;
        void (*previousHandler)(int) = SIG_DFL;
        getrlimit(RLIMIT_FSIZE, &saved);
        if (fault == DiskFull) {
            // The process may write no file beyond 1 MiB, as on a full disk.
            previousHandler = std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = saved;
            small.rlim_cur = 1 << 20;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        const int state = runTask(&replace, lines);
        setrlimit(RLIMIT_FSIZE, &saved);
        if (fault == DiskFull)
            std::signal(SIGXFSZ, previousHandler);
        if (state != TaskSpecification::TASK_FINISHED)
            return state;
        // Once finished, the result is final: a reset (or the end of the
        // task) takes nothing back.
        const QStringList installed = treeListing(fx.installDir());
        replace.reset();
        EXPECT_EQ(treeListing(fx.installDir()), installed);
        FileDeleteListTaskSpecification deletes(&lists.deletes, &fx.config, nullptr, 0.05);
        return runTask(&deletes, lines);
    }

    ReleaseFixture fx;
    DownloadReplaceList lists;
};

TEST_F(ReleaseTest, InstallsExactlyTheNewVersion)
{
    makeRelease(NoFault);
    QStringList lines;
    ASSERT_EQ(update(NoFault, &lines), TaskSpecification::TASK_FINISHED) << lines.join("\n").toStdString();
    EXPECT_EQ(lists.replaces.size(), 7); // setup is a new whole file too
    EXPECT_EQ(readFile(fx.installed("keep.txt")), QByteArray("unchanged"));
    EXPECT_EQ(readFile(fx.installed("changed.txt")), QByteArray("new changed content"));
    EXPECT_EQ(readFile(fx.installed("lib/libfoo.dylib")), QByteArray("new foo library"));
    EXPECT_EQ(readFile(fx.installed("data.bin")), QByteArray("new data"));
    EXPECT_EQ(readFile(fx.installed("Frameworks/new.dylib")), QByteArray("a new library"));
    EXPECT_EQ(readFile(fx.installed("new/dir/fresh.txt")), QByteArray("a new file in a new folder"));
    EXPECT_EQ(readFile(fx.installed("tool")), kNewTool);
    // Replaced files keep their permission bits.
    EXPECT_EQ(QFile::permissions(fx.installed("tool")) & 0x0fff, QFileDevice::Permissions(0x0700));
    EXPECT_EQ(QFile::permissions(fx.installed("changed.txt")) & 0x0fff, QFileDevice::Permissions(0x0640));
    EXPECT_EQ(QFile::permissions(fx.installed("lib/libfoo.dylib")),
              QFileDevice::Permissions(0x7755)); // 0755 with the owner's and user's bits both set
    EXPECT_FALSE(QFile::exists(fx.installed("obsolete")));
    EXPECT_FALSE(QFileInfo(fx.installed("outlink")).isSymLink());
    EXPECT_EQ(readFile(fx.outsideDir() + "/precious"), QByteArray("outside"));
    // The moved-aside copies are gone once everything is in place.
    for (const QString& entry : treeListing(fx.workDir()))
        EXPECT_FALSE(entry.section(' ', 0, 0).endsWith("_old")) << entry.toStdString();
    EXPECT_TRUE(lines.contains("Patching tool"));
}

TEST_F(ReleaseTest, EveryFailureLeavesTheInstallationAsItWas)
{
    const struct {
        Fault fault;
        const char* line; // a line the failure must have produced
    } cases[] = {
        {WrongDigestInTheMiddle, "Signature check failed for "},
        {BrokenPatch, "Could not patch '"},
        {FailingPreInstall, "Failed to complete setup, exit code: 1"},
        {FileWhereFolderIsNeeded, "rolling back file updates"},
        {DiskFull, "rolling back file updates"},
        {GzipGrowsPastListedSize, "Could not unzip '"},
    };
    const QStringList pristineInstall = treeListing(fx.installDir());
    const QStringList pristineOutside = treeListing(fx.outsideDir());
    for (const auto& c : cases) {
        makeRelease(c.fault);
        const QStringList before = treeListing(fx.installDir());
        lists.clear();
        QStringList lines;
        EXPECT_NE(update(c.fault, &lines), TaskSpecification::TASK_FINISHED) << c.line;
        EXPECT_FALSE(lines.filter(c.line).isEmpty()) << c.line << "\n" << lines.join("\n").toStdString();
        EXPECT_EQ(treeListing(fx.installDir()), before) << c.line;
        EXPECT_EQ(treeListing(fx.outsideDir()), pristineOutside) << c.line;
        QFile::remove(fx.installed("new"));
        ASSERT_EQ(treeListing(fx.installDir()), pristineInstall) << c.line;
    }
}

TEST_F(ReleaseTest, CancelResetOrEndWhileFilesAreBeingReplacedPutsEverythingBack)
{
    makeRelease(NoFault);
    const QStringList before = treeListing(fx.installDir());
    enum { Cancel, CancelAfterTheLastFile, Reset, Destroy };
    for (const int how : {Cancel, CancelAfterTheLastFile, Reset, Destroy}) {
        lists.clear();
        MakeDownloadReplaceListTaskSpecification builder(&fx.config, &lists, nullptr, 0.05);
        ASSERT_EQ(runTask(&builder), TaskSpecification::TASK_FINISHED);
        auto* replace = new FileReplaceListTaskSpecification(&lists.replaces, &lists.deletes, &fx.config, nullptr, 0.4);
        // The user cancels while the third file is being started: the first
        // two are in place or on their way, and changed.txt has been moved
        // aside. A reset, or the end of the program that destroys the task,
        // comes from the event loop just after that start, while jobs may be
        // writing.
        bool interrupted = false;
        if (how == CancelAfterTheLastFile) {
            auto* last = replace;
            QObject::connect(replace, &TaskSpecification::updateProgress, [&, last] {
                // Once every file has finished, before the list has ended.
                for (const TaskSpecification* file : last->m_subtasks) {
                    if (file->m_state != TaskSpecification::TASK_FINISHED)
                        return;
                }
                if (!last->hasEnded() && !last->m_cancelRequested) {
                    last->cancel();
                    interrupted = true;
                }
            });
        }
        QObject::connect(replace, &TaskSpecification::message, [&](const QString& text) {
            if (text != "add/replace data.bin.gz")
                return;
            if (how == Cancel)
                replace->cancel();
            else if (how != CancelAfterTheLastFile)
                QMetaObject::invokeMethod(replace, [&] {
                    if (how == Reset) {
                        replace->reset();
                    } else {
                        delete replace;
                        replace = nullptr;
                    }
                    interrupted = true;
                }, Qt::QueuedConnection);
        });
        replace->execute();
        const bool cancels = how == Cancel || how == CancelAfterTheLastFile;
        ASSERT_TRUE(waitFor([&] { return cancels ? replace->hasEnded() : interrupted; }));
        EXPECT_EQ(interrupted, how != Cancel);
        drainEvents();
        if (how != Destroy) {
            EXPECT_EQ(replace->m_state, int(how == Reset ? TaskSpecification::TASK_IDLE : TaskSpecification::TASK_CANCELED));
        }
        delete replace;
        EXPECT_EQ(treeListing(fx.installDir()), before) << how;
    }
}

TEST_F(ReleaseTest, ALinkOutPlantedAfterTheListWasBuiltIsNotWrittenThrough)
{
    makeRelease(NoFault);
    MakeDownloadReplaceListTaskSpecification builder(&fx.config, &lists, nullptr, 0.05);
    ASSERT_EQ(runTask(&builder), TaskSpecification::TASK_FINISHED);
    // While the downloads run, lib becomes a link to a folder outside.
    ASSERT_TRUE(QDir().rename(fx.installed("lib"), fx.root() + "/lib-saved"));
    ASSERT_TRUE(QFile::link(fx.outsideDir(), fx.installed("lib")));
    const QStringList before = treeListing(fx.installDir());
    const QStringList outside = treeListing(fx.outsideDir());
    FileReplaceListTaskSpecification replace(&lists.replaces, &lists.deletes, &fx.config, nullptr, 0.4);
    QStringList lines;
    EXPECT_EQ(runTask(&replace, &lines), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(lines.contains("Could not replace '" + fx.installed("lib/libfoo.dylib")
                               + "': a link on the way leads out of the installation"))
        << lines.join("\n").toStdString();
    EXPECT_EQ(treeListing(fx.installDir()), before);
    EXPECT_EQ(treeListing(fx.outsideDir()), outside);
}

TEST(FileReplaceAsideTest, AnInstalledFileMovedAsideNeverTakesTheNameOfADownload)
{
    // foo is installed and changes; foo_old and lib/foo_old/x are new files
    // of the release, downloaded beside foo's usual aside names.
    ReleaseFixture fx;
    ASSERT_TRUE(fx.isValid());
    ASSERT_TRUE(fx.put(fx.installed("foo"), "old foo", 0640));
    ASSERT_TRUE(fx.put(fx.installed("lib/foo"), "old lib foo", 0600));
    const QByteArray foo = "new foo";
    const QByteArray fooOld = "the release's own foo_old";
    const QByteArray libFoo = "new lib foo";
    const QByteArray inner = "inside a folder named like an aside";
    QString ini = "[client]\n";
    for (const auto& file : {std::make_pair(QString("foo"), foo), std::make_pair(QString("foo_old"), fooOld),
                             std::make_pair(QString("lib/foo"), libFoo),
                             std::make_pair(QString("lib/foo_old/x"), inner)}) {
        ASSERT_TRUE(fx.put(fx.work(file.first), file.second, 0600));
        ini += QString("%1=%2::%3\n").arg(file.first, sha512Hex(file.second)).arg(file.second.size());
    }
    ASSERT_TRUE(fx.writeProductIni(ini));
    DownloadReplaceList lists;
    MakeDownloadReplaceListTaskSpecification builder(&fx.config, &lists, nullptr, 0.05);
    ASSERT_EQ(runTask(&builder), TaskSpecification::TASK_FINISHED);
    ASSERT_EQ(lists.replaces.size(), 4);

    const QStringList before = treeListing(fx.installDir());
    {
        // A failure at the end puts both installed files back.
        lists.replaces.append(lists.replaces.first());
        lists.replaces.last().name = "missing-download";
        lists.replaces.last().target = "zzz";
        lists.replaces.last().hash = sha512Hex("x");
        FileReplaceListTaskSpecification replace(&lists.replaces, &lists.deletes, &fx.config, nullptr, 0.4);
        QStringList lines;
        EXPECT_EQ(runTask(&replace, &lines), TaskSpecification::TASK_FAILED);
        EXPECT_EQ(treeListing(fx.installDir()), before) << lines.join("\n").toStdString();
        EXPECT_EQ(readFile(fx.work("foo_old")), fooOld);
        EXPECT_EQ(readFile(fx.work("lib/foo_old/x")), inner);
        lists.replaces.removeLast();
    }
    FileReplaceListTaskSpecification replace(&lists.replaces, &lists.deletes, &fx.config, nullptr, 0.4);
    QStringList lines;
    ASSERT_EQ(runTask(&replace, &lines), TaskSpecification::TASK_FINISHED) << lines.join("\n").toStdString();
    EXPECT_EQ(readFile(fx.installed("foo")), foo);
    EXPECT_EQ(readFile(fx.installed("foo_old")), fooOld);
    EXPECT_EQ(readFile(fx.installed("lib/foo")), libFoo);
    EXPECT_EQ(readFile(fx.installed("lib/foo_old/x")), inner);
    EXPECT_EQ(QFile::permissions(fx.installed("foo")) & 0x0fff, QFileDevice::Permissions(0x0640));
}

TEST(FileReplaceNamesTest, ExecutableNames)
{
    EXPECT_TRUE(FileReplaceTaskSpecification::isExecutableName("a/b/update"));
    EXPECT_TRUE(FileReplaceTaskSpecification::isExecutableName("Frameworks/libfoo.dylib"));
    EXPECT_TRUE(FileReplaceTaskSpecification::isExecutableName("libQt5Core"));
    EXPECT_FALSE(FileReplaceTaskSpecification::isExecutableName("Update"));
    EXPECT_FALSE(FileReplaceTaskSpecification::isExecutableName("update.sh"));
    EXPECT_FALSE(FileReplaceTaskSpecification::isExecutableName("libQt5Core.5.dylib"));
}

} // namespace
