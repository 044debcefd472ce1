// The updater run as a program of its own (updaterdriver: the updater's own
// run with a scripted user) on a fake installation against loopback servers:
// its exit code, its log file and what it leaves in the installation and the
// private temporary folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <memory>

#include "configuration.h"
#include "processtools.h"
#include "support/fakeinstallation.h"
#include "support/opensslhelper.h"
#include "support/proberun.h"
#include "support/testhttpserver.h"
#include "support/testrelease.h"
#include "support/treedigest.h"
#include "support/versionserver.h"

using namespace testsupport;

namespace {

constexpr int kVersion = 5000;  // the stable version that the version server names

class UpdaterRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        const QString c = install.contentsDir();
        ASSERT_TRUE(FakeInstallation::writeFile(c + "/MacOS/client", "old client"));
        ASSERT_TRUE(FakeInstallation::writeFile(c + "/Resources/a.txt", "old a"));
        // Both runs write their log file.
        ASSERT_TRUE(FakeInstallation::writeFile(install.tempRoot() + "/qm7_update_log", ""));
        install.environment().set("QM7_BANNER_HOST", "127.0.0.1");
        install.environment().set("QM7_BANNER_PORT", "9");
    }

    void serve(const TestHttpServer::Handler& handler)
    {
        http = std::make_unique<TestHttpServer>(handler);
        install.environment().set("QM7_UPDATE_BASE_URL", http->baseUrl() + "/");
    }

    // One run of the updater with its command line args; closeOn: the text
    // of the log pane at which the user closes the window.
    ProbeRun run(const QStringList& args, const QString& closeOn)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QM7_DRIVER_APPDIR", install.appDir());
        env.insert("QM7_DRIVER_CLOSE_ON", closeOn);
        // Qt's detached pool and network threads are still ending while the
        // leak check at exit scans the process; the unit tests check this code
        // for leaks in-process.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        return runProbeProgram(QM7_UPDATERDRIVER_PATH, args, env);
    }

    // Every line of the log files in the private temporary folder.
    QString logText() const
    {
        QString text;
        const QDir logs(install.tempRoot() + "/quillmore_update_log");
        for (const QString& name : logs.entryList(QDir::Files, QDir::Name))
            text += QString::fromUtf8(FakeInstallation::readFile(logs.filePath(name)));
        return text;
    }

    // The installation's files, its update.ini (the session's state) aside.
    QStringList installed() const
    {
        QStringList out = treeListing(install.contentsDir());
        for (int i = out.size() - 1; i >= 0; --i) {
            if (out.at(i).startsWith("SharedSupport/update.ini "))
                out.removeAt(i);
        }
        return out;
    }

    FakeInstallation install;
    std::unique_ptr<TestHttpServer> http;
};

}  // namespace

// Step one has handed over (argument file written) and step two fails: the
// argument file served that one start only, so the next start without
// arguments, the way the client starts the updater, is step one again.
TEST_F(UpdaterRunTest, FailedStepTwoThenAStartWithoutArgumentsRunsStepOne)
{
    VersionServer versions;
    serve([](const HttpRequest&) { return HttpResponse::notFound(); });
    QString error;
    ASSERT_TRUE(ProcessTools::writeArgsFile({"--clientupdate", "client_macosx", QString::number(kVersion), "5.0"}, &error))
        << error.toStdString();

    const ProbeRun stepTwo = run({}, "Update cancelled");
    EXPECT_EQ(stepTwo.exitCode, 0) << stepTwo.out.toStdString();
    EXPECT_TRUE(stepTwo.out.contains("box: Update | Update cancelled. Push \"Details\" to check reasons."))
        << stepTwo.out.toStdString();
    EXPECT_TRUE(http->requestedPaths().contains("/5000/qm7_client_macosx.ini._lzma2_"))
        << http->requestedPaths().join(" ").toStdString();
    EXPECT_TRUE(logText().contains("Starting update process for client")) << logText().toStdString();
    EXPECT_FALSE(QFileInfo::exists(Configuration::argsFilePath()));

    ASSERT_TRUE(QDir(install.tempRoot() + "/quillmore_update_log").removeRecursively());
    const int before = http->requestCount();
    const ProbeRun next = run({}, "Update cancelled");
    EXPECT_EQ(next.exitCode, 0) << next.out.toStdString();
    const QList<QByteArray> paths = http->requestedPaths().mid(before);
    ASSERT_FALSE(paths.isEmpty());
    EXPECT_EQ(QString(paths.first()), QString("/5000/update_macosx.ini._lzma2_")) << paths.join(" ").toStdString();
    EXPECT_FALSE(paths.contains("/5000/qm7_client_macosx.ini._lzma2_"));
    EXPECT_EQ(versions.http().requestCount("/qm7-client-2"), 1);
    EXPECT_TRUE(logText().contains("Starting update process for updater")) << logText().toStdString();
    EXPECT_FALSE(logText().contains("Starting update process for client"));
}

// The user closes the window while a file downloads and confirms the abort:
// the run ends normally, says so in its log, and the installation is as it was.
TEST_F(UpdaterRunTest, UserAbortDuringTheDownloadsLeavesTheInstallation)
{
    if (!builtInKeyIsDemoKey())
        GTEST_SKIP() << "QM7_PUBLIC_KEY_DER is not the demo key";
    TestRelease release(kVersion, 1);
    release.addFile({"client", "MacOS/client", "old client"});
    release.addFile({"client", "Resources/a.txt", noise(200000, 3)});
    const QHash<QByteArray, QByteArray> files = release.serverFiles();
    serve([files](const HttpRequest& request) {
        const auto it = files.constFind(request.path);
        if (it == files.constEnd())
            return HttpResponse::notFound();
        HttpResponse response = HttpResponse::ok(it.value());
        if (request.path.endsWith("/Resources/a.txt"))
            response.stallAfter = 1000;  // and then nothing until the connection goes
        return response;
    });
    const QStringList before = installed();

    const ProbeRun result =
        run({"--clientupdate", "client_macosx", QString::number(kVersion), "5.0"}, "Downloading client/Resources/a.txt");
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains("closing the window")) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains("box: Question | <p>Update in progress.</p><p>Are you sure you want to abort?</p>"))
        << result.out.toStdString();
    EXPECT_EQ(http->requestCount("/5000/client/Resources/a.txt"), 1);
    EXPECT_TRUE(logText().contains("User aborted update")) << logText().toStdString();
    EXPECT_EQ(installed(), before);
}
