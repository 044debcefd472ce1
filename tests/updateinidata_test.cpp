// Session state in the group "current" of update.ini.
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

#include "support/fakeinstallation.h"
#include "platform.h"
#include "updateinidata.h"

using testsupport::FakeInstallation;

namespace {

// Built from the fake installation alone, without asking UpdateIniData, so that comparing it with
// iniPath() is a real check.
QString iniIn(const FakeInstallation& install)
{
    return install.sharedSupportDir() + "/update.ini";
}

// Expects get() to find exactly this session.
void expectSession(int version, const QString& type, const QString& dir, const QString& qm7dir)
{
    int storedVersion = 0;
    QString storedType, storedDir, storedQm7Dir;
    // A failed ASSERT_TRUE returns from this helper only, skipping the comparisons below; the
    // calling test is marked failed but runs on.
    ASSERT_TRUE(UpdateIniData::get(&storedVersion, &storedType, &storedDir, &storedQm7Dir));
    EXPECT_EQ(storedVersion, version);
    EXPECT_EQ(storedType, type);
    EXPECT_EQ(storedDir, dir);
    EXPECT_EQ(storedQm7Dir, qm7dir);
}

}  // namespace

TEST(UpdateIniData, PathBesideTheBundle)
{
    FakeInstallation install;
    EXPECT_EQ(UpdateIniData::iniPath(), iniIn(install));
}

// Each row is put to get() three times: with all out-parameters, with none, and with dir alone.
// The verdict must be the same each time.
TEST(UpdateIniData, GetTable)
{
    const struct
    {
        const char* what;
        // With nullptr no update.ini is written at all.
        const char* content;  // "%DIR%" stands for an existing folder
        bool valid;
    } cases[] = {
        {"complete", "[current]\nversion=4711\ndir=%DIR%\nqm7dir=/q/Contents\ntype=update_macosx\n", true},
        {"qm7dir may be empty", "[current]\nversion=4711\ndir=%DIR%\ntype=client_macosx\n", true},
        {"no file", nullptr, false},
        {"other groups only", "[Channel]\nbeta=true\n", false},
        {"folder deleted", "[current]\nversion=4711\ndir=%DIR%/gone\ntype=update_macosx\n", false},
        {"version no number", "[current]\nversion=abc\ndir=%DIR%\ntype=update_macosx\n", false},
        {"version missing", "[current]\ndir=%DIR%\ntype=update_macosx\n", false},
        {"type missing", "[current]\nversion=1\ndir=%DIR%\n", false},
        {"dir empty", "[current]\nversion=1\ndir=\ntype=update_macosx\n", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // A new installation for each row, so that no update.ini of an earlier row can turn up in
        // "no file".
        FakeInstallation install;
        const QString session = install.tempRoot() + "/quillmore_temp_0";
        // get() accepts a session only if its folder exists. The row "folder deleted" points to
        // "gone" below this folder, which is never created.
        ASSERT_TRUE(QDir().mkpath(session));
        if (tc.content) {
            ASSERT_TRUE(FakeInstallation::writeFile(iniIn(install), QString(tc.content).replace("%DIR%", session).toUtf8()));
        }

        // Start values that no row contains, so a rejected session that still stores something is
        // noticed: "abc" converted to a number would leave 0 here, not -7.
        int version = -7;
        QString type = "untouched", dir = "untouched", qm7dir = "untouched";
        EXPECT_EQ(UpdateIniData::get(&version, &type, &dir, &qm7dir), tc.valid);
        if (tc.valid) {
            EXPECT_EQ(version, 4711);
            EXPECT_EQ(dir, session);
            // The two valid rows differ in type, and only one has a qm7dir, so type is only
            // checked for being filled and qm7dir is not compared.
            EXPECT_FALSE(type.isEmpty());
        } else {
            EXPECT_EQ(version, -7);
            EXPECT_EQ(type, "untouched");
            EXPECT_EQ(dir, "untouched");
            EXPECT_EQ(qm7dir, "untouched");
        }
        // Null out-parameters get the same validity rule.
        EXPECT_EQ(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr), tc.valid);
        QString onlyDir;
        EXPECT_EQ(UpdateIniData::get(nullptr, nullptr, &onlyDir, nullptr), tc.valid);
        EXPECT_EQ(onlyDir, tc.valid ? session : QString());
    }
}

// The file starts with a complete older session between the foreign settings' groups and the end,
// so modify() has to replace values, not just add them.
TEST(UpdateIniData, ModifyKeepsOtherGroups)
{
    FakeInstallation install;
    ASSERT_TRUE(FakeInstallation::writeFile(iniIn(install),
                                            "[Channel]\nalpha=http://a.example/\nalphaRevno=3\n"
                                            "[update]\nproxy=http://p.example:1\nstreams=4\n"
                                            "[current]\nversion=1\ndir=/old\ntype=old\n"));
    const QString session = install.tempRoot() + "/quillmore_temp_2";
    ASSERT_TRUE(QDir().mkpath(session));
    // The order differs from get(): here version, dir, qm7dir, type; there version, type, dir,
    // qm7dir. The strings are interchangeable to the compiler, so a mix-up shows only at run time.
    ASSERT_TRUE(UpdateIniData::modify(4711, session, install.contentsDir(), "update_macosx"));

    QSettings settings(iniIn(install), QSettings::IniFormat);
    EXPECT_EQ(settings.value("Channel/alpha").toString(), "http://a.example/");
    EXPECT_EQ(settings.value("Channel/alphaRevno").toInt(), 3);
    EXPECT_EQ(settings.value("update/proxy").toString(), "http://p.example:1");
    EXPECT_EQ(settings.value("update/streams").toInt(), 4);

    expectSession(4711, "update_macosx", session, install.contentsDir());
}

TEST(UpdateIniData, ModifyFailures)
{
    {
        FakeInstallation install;
        // update.ini cannot be written: a folder stands in its place.
        ASSERT_TRUE(QDir().mkpath(iniIn(install)));
        EXPECT_FALSE(UpdateIniData::modify(1, "/d", "/q", "t"));
    }
    {
        FakeInstallation install;
        // Not running from an updater bundle: nothing is written.
        const QString notABundle = install.root() + "/bin";
        ASSERT_TRUE(QDir().mkpath(notABundle));
        Platform::setApplicationDir(notABundle);
        EXPECT_FALSE(UpdateIniData::modify(1, "/d", "/q", "t"));
        // The false result alone would not show that no stray file was left in the folder above
        // "bin".
        EXPECT_FALSE(QFileInfo::exists(install.root() + "/update.ini"));
    }
}

// The session passes through three stages: modify() stores it in the installation, modifyTempIni()
// copies it to the target folder, and get() reads that copy once the application folder has moved
// there.
TEST(UpdateIniData, TempIniForStepTwo)
{
    FakeInstallation install;
    const QString session = install.tempRoot() + "/quillmore_temp_0";
    const QString target = session + "/SharedSupport";
    ASSERT_TRUE(QDir().mkpath(target));
    // Nothing to copy yet.
    EXPECT_FALSE(UpdateIniData::modifyTempIni(target));

    // Must precede modifyTempIni(), which has just failed for want of a stored session.
    ASSERT_TRUE(UpdateIniData::modify(4711, session, install.contentsDir(), "update_macosx"));
    ASSERT_TRUE(UpdateIniData::modifyTempIni(target));

    QSettings copy(target + "/update.ini", QSettings::IniFormat);
    EXPECT_EQ(copy.value("current/version").toInt(), 4711);
    EXPECT_EQ(copy.value("current/dir").toString(), session);
    EXPECT_EQ(copy.value("current/qm7dir").toString(), install.contentsDir());
    // The one value that changes on the way: stored as update_macosx, copied as client_macosx.
    EXPECT_EQ(copy.value("current/type").toString(), "client_macosx");

    // The updater of step two, running from the working folder, finds the session.
    Platform::setApplicationDir(target + "/update.app/Contents/MacOS");
    // The type tells which file was read, as the session was stored in the installation with
    // update_macosx.
    expectSession(4711, "client_macosx", session, install.contentsDir());

    // An unwritable target fails: a file stands where its folder belongs.
    ASSERT_TRUE(FakeInstallation::writeFile(install.root() + "/blocked", "file"));
    // The application folder still belongs to step two, whose update.ini holds a valid session, so
    // the source is not what makes this call fail.
    EXPECT_FALSE(UpdateIniData::modifyTempIni(install.root() + "/blocked/SharedSupport"));
}
