// The configuration's start-up as a program of its own: configprobe.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include "support/fakeinstallation.h"
#include "support/proberun.h"
#include "support/versionserver.h"
#include "support/versionsreply.h"

using testsupport::FakeInstallation;
using testsupport::HttpResponse;
using testsupport::VersionServer;
using testsupport::versionsReply;

namespace {

struct ProbeResult
{
    // Stays -1 until a run fills it in, a value that no row of the table expects.
    int exitCode = -1;
    QString out;
};

// The "--" ends the probe's own options, so a case's "--clientupdate" reaches the code under test
// and is not taken as an option of the probe. The output is trimmed, which lets the expected
// strings do without the final newline.
ProbeResult runProbe(const FakeInstallation& install, const QStringList& args)
{
    const ProbeRun run = runProbeProgram(QM7_CONFIGPROBE_PATH, QStringList{"--appdir", install.appDir(), "--"} + args);
    return {run.exitCode, run.out.trimmed()};
}

}  // namespace

TEST(ConfigProbe, OutcomesTable)
{
    // Ends in "base=" on purpose: the loop appends the base URL to expected texts with that
    // ending.
    const QString ready = "ready step=0 channel=0 type=update_macosx version=5000 string=5.0 streams=6 base=";
    const struct
    {
        const char* what;
        HttpResponse response;
        QStringList args;
        // The "fatal:" rows exit with 1. The 404 row only prints a box and still exits with 0.
        int exitCode;
        QString out;
        // Requests expected at /qm7-client-2. It is 0 where the command line supplies a version,
        // even an invalid one such as "abc", because no query is sent then.
        int queries;
    } cases[] = {
        {"ready from the version server", HttpResponse::ok(VersionServer::standardReply()), {}, 0, ready, 1},
        {"version on the command line", HttpResponse::notFound(),
         {"--clientupdate", "client_macosx", "4711", "3.1.2"}, 0,
         "ready step=1 channel=0 type=client_macosx version=4711 string=3.1.2 streams=6 base=", 0},
        {"server answers 404", HttpResponse::notFound(), {}, 0,
         "box: Error | Failed to query latest client\\nversion from update server.", 1},
        {"channel missing", HttpResponse::ok(versionsReply({{"beta", 1, "1"}})), {}, 1,
         "fatal: Update server returned no version", 1},
        {"invalid version argument", HttpResponse::notFound(), {"--clientupdate", "client_macosx", "abc"}, 1,
         "fatal: Invalid version nr (abc)\nparse failed", 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        FakeInstallation install;
        // Set before the run because the probe is expected to print this URL at the end of its
        // ready line.
        install.environment().set("QM7_UPDATE_BASE_URL", "http://127.0.0.1:9/images/");
        VersionServer server(tc.response);
        const ProbeResult result = runProbe(install, tc.args);
        EXPECT_EQ(result.exitCode, tc.exitCode);
        const QString expected = tc.out.endsWith("base=") ? tc.out + "http://127.0.0.1:9/images/" : tc.out;
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(server.http().requestCount("/qm7-client-2"), tc.queries);
        // Without the marker the run leaves no log folder behind.
        EXPECT_FALSE(QFileInfo::exists(install.tempRoot() + "/quillmore_update_log"));
    }
}

TEST(ConfigProbe, LogsWhenTheMarkerExists)
{
    FakeInstallation install;
    ASSERT_TRUE(FakeInstallation::writeFile(install.tempRoot() + "/qm7_update_log", ""));
    // Three differs from the 6 streams of the other runs, so the ready line proves that this file
    // was read.
    ASSERT_TRUE(FakeInstallation::writeFile(install.sharedSupportDir() + "/update.ini", "[update]\nstreams=3\n"));
    VersionServer server;
    const ProbeResult result = runProbe(install, {});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.out.startsWith("ready step=0 channel=0 type=update_macosx version=5000 string=5.0 streams=3"))
        << result.out.toStdString();

    const QStringList logs = QDir(install.tempRoot() + "/quillmore_update_log").entryList(QDir::Files);
    // Exactly one file per run. This must be an ASSERT, since logs[0] below needs an entry.
    ASSERT_EQ(logs.size(), 1);
    const QByteArray log = FakeInstallation::readFile(install.tempRoot() + "/quillmore_update_log/" + logs[0]);
    EXPECT_TRUE(log.contains("\t|\tDebug\t|\tSearching update.ini\n"));
    EXPECT_TRUE(log.contains("\t|\tDebug\t|\tReceived version from remote server: "));
    // Only the message text: no source file or function.
    EXPECT_FALSE(log.contains(".cpp"));
}
