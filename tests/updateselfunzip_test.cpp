// Step one: the new updater is built in the working folder of a fake client
// installation, which itself stays as it was.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>

#include "configuration.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "support/ensemblepatchfixture.h"
#include "support/fakeinstallation.h"
#include "support/packedfixture.h"
#include "support/releasefixture.h"
#include "support/testfiles.h"
#include "support/treedigest.h"
#include "updateselfunziptaskspecification.h"

using namespace testsupport;

namespace {

const QByteArray kOldLib = QByteArray("old shared library body\n").repeated(100);
const QByteArray kNewLib = QByteArray("new shared library body!\n").repeated(100);
const QString kExe = "SharedSupport/update.app/Contents/MacOS/update";

class SelfUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        work = install.root() + "/work";
        ASSERT_TRUE(QDir().mkpath(work));
        config.m_clientUpdate = 0;
        config.m_tempDir = work;
        config.m_qm7Dir = install.contentsDir();
        ASSERT_TRUE(ReleaseFixture::put(install.sharedSupportDir() + "/update.ini",
                                        "[current]\nversion=7\ndir=" + work.toUtf8()
                                            + "\ntype=update_macosx\n"));
        ASSERT_TRUE(ReleaseFixture::put(installed(kExe), "old updater", 0755));
        ASSERT_TRUE(ReleaseFixture::put(installed("Frameworks/libbar.dylib"), kOldLib, 0644));
        ASSERT_TRUE(ReleaseFixture::put(installed("Frameworks/current.dylib"), "current", 0755));
        ASSERT_TRUE(ReleaseFixture::put(install.sharedSupportDir() + "/translations/update_de.qm", "de"));
        ASSERT_TRUE(ReleaseFixture::put(install.sharedSupportDir() + "/translations/other.qm", "x"));
    }

    QString installed(const QString& rel) const { return install.contentsDir() + "/" + rel; }
    QString w(const QString& rel) const { return work + "/" + rel; }

    // A release whose updater executable is packed (or, with plainExe, a
    // whole file of the common group, which stays under its download name),
    // with a patched library, a gzip plug-in and a current library.
    void makeRelease(bool brokenPatch, bool plainExe = false)
    {
        const QByteArray exe = "new updater";
        const QByteArray packedExe = makePackedFile(exe);
        const QByteArray patch = brokenPatch ? QByteArray("garbage") : makeEnsemblePatch(kOldLib, kNewLib);
        const QByteArray plugin = "plug-in";
        const QByteArray gzPlugin = makeGzipFile(plugin);
        const auto five = [](const QByteArray& download, const QByteArray& result, const QString& target) {
            return QString("%1::%2::%3::%4::%5")
                .arg(sha512Hex(download)).arg(download.size())
                .arg(sha512Hex(result)).arg(result.size()).arg(target);
        };
        QString ini;
        if (plainExe) {
            ini += "[common_client]\nupdate.app/Contents/MacOS/update=" + sha512Hex(exe) + "::11\n";
            ASSERT_TRUE(ReleaseFixture::put(w("update.app/Contents/MacOS/update"), exe, 0600));
        } else {
            ASSERT_TRUE(ReleaseFixture::put(w(kExe + "._lzma2_"), packedExe, 0600));
        }
        ini += "[update]\n";
        if (!plainExe)
            ini += kExe + "._lzma2_=" + five(packedExe, exe, kExe) + "\n";
        ini += "Frameworks/libbar.dylib._lzma2_=" + five("unused", kNewLib, "Frameworks/libbar.dylib") + "\n";
        ini += "Frameworks/libbar.dylib_patch_=" + five(patch, kOldLib, "Frameworks/libbar.dylib") + "\n";
        ini += "Frameworks/current.dylib=" + sha512Hex("current") + "::7\n";
        ini += "Plugins/p.gz=" + five(gzPlugin, plugin, "Plugins/p") + "\n";
        ASSERT_TRUE(ReleaseFixture::put(w("Frameworks/libbar.dylib_patch_"), patch, 0600));
        ASSERT_TRUE(ReleaseFixture::put(w("Plugins/p.gz"), gzPlugin, 0600));
        ASSERT_TRUE(ReleaseFixture::put(w("update_macosx.ini"), ini.toUtf8()));
    }

    int build(QStringList* lines, QStringList* errors = nullptr)
    {
        MakeDownloadReplaceListTaskSpecification builder(&config, &lists, nullptr, 0.05);
        EXPECT_EQ(runTask(&builder), TaskSpecification::TASK_FINISHED);
        UpdateSelfUnzipTaskSpecification task(&lists.replaces, &config, nullptr, 0.4);
        QSignalSpy errorSpy(&task, &TaskSpecification::error);
        const int state = runTask(&task, lines);
        if (errors)
            for (const QList<QVariant>& args : errorSpy)
                errors->append(args.at(0).toString());
        return state;
    }

    FakeInstallation install;
    QString work;
    Configuration config;
    DownloadReplaceList lists;
};

TEST_F(SelfUpdateTest, BuildsARunnableUpdaterBesideTheInstallation)
{
    makeRelease(false);
    const QStringList before = treeListing(install.contentsDir());
    QStringList lines;
    ASSERT_EQ(build(&lines), TaskSpecification::TASK_FINISHED) << lines.join("\n").toStdString();
    EXPECT_EQ(treeListing(install.contentsDir()), before);

    EXPECT_EQ(readFile(w(kExe)), QByteArray("new updater"));
    EXPECT_EQ(QFileInfo(w(kExe)).permissions() & 0x0fff, QFileDevice::Permissions(0x0755));
    EXPECT_FALSE(QFile::exists(w(kExe + "._lzma2_"))); // no packed file inside the new bundle
    EXPECT_EQ(readFile(w("Frameworks/libbar.dylib")), kNewLib);
    EXPECT_EQ(QFileInfo(w("Frameworks/libbar.dylib")).permissions() & 0x0fff, QFileDevice::Permissions(0x0755));
    EXPECT_EQ(readFile(w("Frameworks/current.dylib")), QByteArray("current"));
    EXPECT_EQ(readFile(w("Plugins/p")), QByteArray("plug-in"));
    // The patch's old copy was its input only.
    EXPECT_FALSE(QFile::exists(w("Frameworks/libbar.dylib_old")));
    EXPECT_EQ(QFileInfo(w("SharedSupport/update.app/Contents/Frameworks")).symLinkTarget(), w("Frameworks"));
    EXPECT_EQ(QFileInfo(w("SharedSupport/update.app/Contents/Plugins")).symLinkTarget(), w("Plugins"));
    QSettings session(w("SharedSupport/update.ini"), QSettings::IniFormat);
    EXPECT_EQ(session.value("current/type").toString(), QString("client_macosx"));
    EXPECT_EQ(session.value("current/dir").toString(), work);
    EXPECT_EQ(readFile(w("SharedSupport/translations/update_de.qm")), QByteArray("de"));
    EXPECT_FALSE(QFile::exists(w("SharedSupport/translations/other.qm")));

    // A second attempt in the same session finds its links and files in place.
    lists.clear();
    lines.clear();
    makeRelease(false);
    EXPECT_EQ(build(&lines), TaskSpecification::TASK_FINISHED) << lines.join("\n").toStdString();
}

TEST_F(SelfUpdateTest, TheOldCopyForAPatchNeverTakesTheNameOfAFileOfTheRelease)
{
    // A file of the release is named like the patched library's old copy:
    // a whole download, or the output of an unpack that starts earlier.
    const QByteArray own = "the release's own libbar.dylib_old";
    for (const bool packed : {false, true}) {
        QDir(work).removeRecursively();
        // Attempts of one session, the later ones finding the earlier ones'
        // files, and one with a patch that fails: each old copy goes into a
        // folder of its own, and none of them is left.
        for (const bool brokenPatch : {false, false, true}) {
            lists.clear();
            makeRelease(brokenPatch);
            QByteArray line;
            if (packed) {
                const QByteArray gz = makeGzipFile(own);
                ASSERT_TRUE(ReleaseFixture::put(w("Frameworks/a.gz"), gz, 0600));
                line = "Frameworks/a.gz=" + sha512Hex(gz).toUtf8() + "::" + QByteArray::number(gz.size()) + "::"
                       + sha512Hex(own).toUtf8() + "::" + QByteArray::number(own.size())
                       + "::Frameworks/libbar.dylib_old\n";
            } else {
                ASSERT_TRUE(ReleaseFixture::put(w("Frameworks/libbar.dylib_old"), own, 0600));
                line = "Frameworks/libbar.dylib_old=" + sha512Hex(own).toUtf8() + "::"
                       + QByteArray::number(own.size()) + "\n";
            }
            QFile ini(w("update_macosx.ini"));
            ASSERT_TRUE(ini.open(QIODevice::Append));
            ini.write(line);
            ini.close();
            QStringList lines;
            EXPECT_EQ(build(&lines), brokenPatch ? TaskSpecification::TASK_FAILED : TaskSpecification::TASK_FINISHED)
                << lines.join("\n").toStdString();
            if (!brokenPatch) {
                EXPECT_EQ(readFile(w("Frameworks/libbar.dylib")), kNewLib) << packed;
            }
            EXPECT_EQ(readFile(w("Frameworks/libbar.dylib_old")), own) << packed;
            EXPECT_TRUE(QDir(work).entryList({"aside-*"}, QDir::AllEntries | QDir::System | QDir::Hidden).isEmpty())
                << packed;
        }
    }
}

TEST_F(SelfUpdateTest, AFailedPatchLeavesNoUpdaterThatLooksReady)
{
    makeRelease(true);
    QStringList lines;
    ASSERT_EQ(build(&lines), TaskSpecification::TASK_FAILED);
    EXPECT_FALSE(lines.filter("Could not patch '").isEmpty());
    EXPECT_FALSE(QFile::exists(w("SharedSupport/update.ini")));
    EXPECT_FALSE(QFileInfo(w("SharedSupport/update.app/Contents/Frameworks")).isSymLink());
    // The packed download stays for the next attempt.
    EXPECT_TRUE(QFile::exists(w(kExe + "._lzma2_")));
}

TEST_F(SelfUpdateTest, AMissingExecutableOrSessionFileFailsTheTask)
{
    // The common group's whole file stays under its download name, so the
    // bundle has no executable at its install path.
    makeRelease(false, true);
    QStringList lines;
    ASSERT_EQ(build(&lines), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(lines.contains("Could not make '" + w(kExe) + "' executable"));
    EXPECT_FALSE(QFile::exists(w("SharedSupport/update.ini")));

    // The updater's executable is current, but its copy into the working
    // folder failed: a folder stands in its way. The session stops before
    // anything is built from it.
    lists.clear();
    QDir(work).removeRecursively();
    makeRelease(false);
    QFile ini(w("update_macosx.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[update]\n" + kExe.toUtf8() + "=" + sha512Hex("old updater").toUtf8() + "::11\n");
    ini.close();
    ASSERT_TRUE(QDir().mkpath(w(kExe + "/in the way")));
    lines.clear();
    MakeDownloadReplaceListTaskSpecification builder(&config, &lists, nullptr, 0.05);
    ASSERT_EQ(runTask(&builder, &lines), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(lines.last(), "Could not copy '" + installed(kExe) + "' into the working folder");
    EXPECT_FALSE(QFile::exists(w("SharedSupport/update.ini")));

    // A folder where the session file must go.
    lists.clear();
    QDir(work).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(w("SharedSupport/update.ini")));
    makeRelease(false);
    QStringList errors;
    lines.clear();
    ASSERT_EQ(build(&lines, &errors), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(errors, QStringList{"Failed to write temp update.ini. The updater does not seem to have the "
                                  "required write permissions."});
    EXPECT_FALSE(QFile::exists(w("SharedSupport/translations/update_de.qm")));
}

} // namespace
