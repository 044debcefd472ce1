// The platform layer: private temporary folder, bundle layout, endpoints.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "support/fakeinstallation.h"
#include "support/testfiles.h"

using testsupport::FakeInstallation;
using testsupport::ScopedEnvironment;

namespace {

// Built from the effective user id, so under /tmp user 501 gets /tmp/qm7-501.
QString expectedRoot(const QString& systemTemp)
{
    return systemTemp + "/qm7-" + QString::number(geteuid());
}

}  // namespace

TEST(PlatformTempRoot, CreatedPrivateInsideTmpdir)
{
    FakeInstallation install;
    ASSERT_TRUE(install.isValid());
    const QString root = Platform::tempRoot();
    EXPECT_EQ(root, expectedRoot(install.systemTempDir()));
    EXPECT_TRUE(QFileInfo(root).isDir());
    // Exactly the owner's three bits: group and others get nothing.
    EXPECT_EQ(modeOf(root), mode_t(0700));
    // A second call finds the same folder.
    EXPECT_EQ(Platform::tempRoot(), root);
}

TEST(PlatformTempRoot, OpenFolderOfOursIsClosedAgain)
{
    FakeInstallation install;
    const QString root = expectedRoot(install.systemTempDir());
    ASSERT_TRUE(QDir().mkpath(root));
    // The mode is set explicitly because the umask would take bits away from what mkpath creates.
    // The folder must then be tightened and reused, not refused.
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0777), 0);
    EXPECT_EQ(Platform::tempRoot(), root);
    EXPECT_EQ(modeOf(root), mode_t(0700));
}

TEST(PlatformTempRoot, StrictUmaskStillGivesAnOwnerFolder)
{
    FakeInstallation install;
    const QString root = expectedRoot(install.systemTempDir());
    // This mask strips the owner's write bit, so a folder created with 0700 comes out as 0500. The
    // expected mode is reached only if it is set again after creation.
    const mode_t saved = ::umask(0277);
    // The result is kept and checked later, because the umask belongs to the whole process and
    // must be restored before any check can report a failure.
    const QString got = Platform::tempRoot();
    ::umask(saved);
    EXPECT_EQ(got, root);
    EXPECT_EQ(modeOf(root), mode_t(0700));
    // An existing folder of ours that lacks the owner's write bit is mended too.
    ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0500), 0);
    EXPECT_EQ(Platform::tempRoot(), root);
    EXPECT_EQ(modeOf(root), mode_t(0700));
}

TEST(PlatformTempRoot, RefusesLinkAndNonFolder)
{
    FakeInstallation install;
    const QString root = expectedRoot(install.systemTempDir());
    const QString elsewhere = install.root() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(elsewhere));

    // The target is a real folder of the same user, so only the fact that the name is a link can
    // cause the refusal.
    ASSERT_TRUE(QFile::link(elsewhere, root));
    QString error;
    EXPECT_EQ(Platform::tempRoot(&error), QString());
    EXPECT_TRUE(error.contains("link")) << error.toStdString();
    // Removes the link and not its target, freeing the name for the plain file below.
    ASSERT_TRUE(QFile::remove(root));

    ASSERT_TRUE(FakeInstallation::writeFile(root, "x"));
    // Without this the message about the link would still satisfy the check for a non-empty error.
    error.clear();
    EXPECT_EQ(Platform::tempRoot(&error), QString());
    EXPECT_FALSE(error.isEmpty());
}

TEST(PlatformTempRoot, RefusesFolderOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder away needs root";
    FakeInstallation install;
    const QString root = expectedRoot(install.systemTempDir());
    ASSERT_TRUE(QDir().mkpath(root));
    // The id only has to differ from root's 0. Root could still use such a folder, so the refusal
    // has to come from comparing the owner and not from a failed access.
    ASSERT_EQ(::chown(QFile::encodeName(root).constData(), 12345, 12345), 0);
    QString error;
    EXPECT_EQ(Platform::tempRoot(&error), QString());
    EXPECT_TRUE(error.contains("another user")) << error.toStdString();
}

TEST(PlatformTempRoot, MissingSystemFolderGivesEmpty)
{
    FakeInstallation install;
    // Set after the installation is built, so it replaces the usable folder. The missing parents
    // must not be created on the way.
    install.environment().set("TMPDIR", install.root() + "/does/not/exist");
    QString error;
    EXPECT_EQ(Platform::tempRoot(&error), QString());
    EXPECT_FALSE(error.isEmpty());
}

TEST(PlatformBundle, LayoutTable)
{
    // A valid path ends in SharedSupport/update.app/Contents/MacOS, with or without a final slash,
    // and needs a named folder above SharedSupport. That folder need not be called Contents, as
    // the quillmore_temp_3 row shows, and the path starting at /SharedSupport fails for lack of
    // one.
    const struct
    {
        const char* dir;
        bool valid;
    } cases[] = {
        {"/opt/Client.app/Contents/SharedSupport/update.app/Contents/MacOS", true},
        {"/tmp/qm7-0/quillmore_temp_3/SharedSupport/update.app/Contents/MacOS", true},
        {"/opt/Client.app/Contents/SharedSupport/update.app/Contents/MacOS/", true},
        {"/opt/Client.app/Contents/SharedSupport/other.app/Contents/MacOS", false},
        {"/opt/Client.app/Contents/Resources/update.app/Contents/MacOS", false},
        {"/opt/Client.app/Contents/SharedSupport/update.app/Contents", false},
        {"/SharedSupport/update.app/Contents/MacOS", false},
        {"/work/build/tests", false},
        {"", false},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(Platform::isUpdaterBundleDir(tc.dir), tc.valid) << tc.dir;
}

TEST(PlatformBundle, ApplicationDirCanBeOverridden)
{
    // Taken before the installation exists, so that the check after the block can show the
    // override ends with it.
    const QString real = Platform::applicationDir();
    EXPECT_FALSE(real.isEmpty());
    {
        FakeInstallation install;
        EXPECT_EQ(Platform::applicationDir(), install.appDir());
        EXPECT_TRUE(Platform::hasUpdaterBundleLayout());
    }
    EXPECT_EQ(Platform::applicationDir(), real);
    // The test program itself does not lie in an updater bundle, so the true folder must fail the
    // layout check.
    EXPECT_FALSE(Platform::hasUpdaterBundleLayout());
}

TEST(PlatformEndpoints, DefaultsAndOverrides)
{
    ScopedEnvironment env;
    // Values inherited from the calling shell would otherwise be taken for the defaults.
    for (const char* name : {"QM7_VERSION_SERVER_URL", "QM7_UPDATE_BASE_URL", "QM7_BANNER_HOST", "QM7_BANNER_PORT"})
        env.unset(name);
    // The argument is the fallback and comes back unchanged while the variable is unset.
    EXPECT_EQ(Platform::versionServerUrl("http://built.in/qm7-client-2"), "http://built.in/qm7-client-2");
    EXPECT_TRUE(Platform::defaultUpdateBaseUrl().endsWith("/updater-images/client/"));
    EXPECT_FALSE(Platform::bannerHost().isEmpty());
    EXPECT_EQ(Platform::bannerPort(), 2009);

    env.set("QM7_VERSION_SERVER_URL", "http://127.0.0.1:8080/qm7-client-2");
    env.set("QM7_UPDATE_BASE_URL", "http://127.0.0.1:8081/files");
    env.set("QM7_BANNER_HOST", "127.0.0.1");
    env.set("QM7_BANNER_PORT", "12009");
    EXPECT_EQ(Platform::versionServerUrl("http://built.in/qm7-client-2"), "http://127.0.0.1:8080/qm7-client-2");
    // The override was given without a final slash; one is added, so file names can be appended
    // directly.
    EXPECT_EQ(Platform::defaultUpdateBaseUrl(), "http://127.0.0.1:8081/files/");
    EXPECT_EQ(Platform::bannerHost(), "127.0.0.1");
    EXPECT_EQ(Platform::bannerPort(), 12009);

    // 0, 70000 and -5 lie outside 1 to 65535 and "port" is no number. Each falls back to the
    // default 2009, not to the 12009 set before.
    for (const char* bad : {"0", "70000", "port", "-5"}) {
        env.set("QM7_BANNER_PORT", bad);
        EXPECT_EQ(Platform::bannerPort(), 2009) << bad;
    }
}
