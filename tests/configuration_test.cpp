// Configuration: command line, argument file, channel, settings, working folders.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "configuration.h"
#include "support/fakeinstallation.h"
#include "support/testfiles.h"
#include "support/versionserver.h"

using namespace std::string_literals;
using testsupport::FakeInstallation;
using testsupport::VersionServer;
using testsupport::waitForDownloaders;

namespace {

// One command line with its surrounding files and the state expected afterwards. Parsing alone
// settles parsed, step and type. In rows with queried set, version and versionString hold only
// once the server's answer has arrived.
struct GrammarCase
{
    const char* what;
    QStringList args;
    // A std::string and not a char pointer, because one row has a NUL in the middle of the file.
    // Its literal carries the s suffix, which keeps the bytes after the NUL.
    std::string argsFile;      // content of the argument file; empty for none
    const char* channelIni;    // the configuration folder's update.ini, or null
    bool parsed;
    int step;
    const char* type;
    int version;               // after the server's answer when queried
    const char* versionString;
    bool queried;
    // A row with a text here ends after the fatalError checks, so its version, versionString and
    // queried columns are not compared.
    const char* fatal;         // expected fatalError text, or null
};

}  // namespace

TEST(ConfigurationCommandLine, GrammarTable)
{
    // These files pick the channel and with it the server's answer: 5000 by default, 5100 for
    // beta, 5200 for alpha. With alphaRevno=900 the number is already known, so no query is made
    // and even the argument "abc" does no harm.
    const char* alpha900 = "[Channel]\nalpha=http://alpha.example/files\nalphaRevno=900\n";
    const char* alpha0 = "[Channel]\nalpha=http://alpha.example/files\n";
    const char* upperBeta = "[Channel]\nBeta=true\n";
    const GrammarCase cases[] = {
        {"no arguments, no file", {"prog"}, "", nullptr, true, 0, "update_macosx", 5000, "5.0", true, nullptr},
        {"step two, full", {"prog", "--clientupdate", "client_macosx", "4711", "3.1.2"}, "", nullptr, true, 1,
         "client_macosx", 4711, "3.1.2", false, nullptr},
        {"step two, # for no string", {"prog", "--clientupdate", "client_macosx", "4711", "#"}, "", nullptr,
         true, 1, "client_macosx", 4711, "", false, nullptr},
        {"further arguments ignored", {"prog", "--clientupdate", "x", "3", "three", "more", "yet more"}, "",
         nullptr, true, 1, "x", 3, "three", false, nullptr},
        {"--clientupdate alone", {"prog", "--clientupdate"}, "", nullptr, true, 1, "client_macosx", 5000, "5.0",
         true, nullptr},
        {"--clientupdate, third argument ignored", {"prog", "--clientupdate", "other_type"}, "", nullptr, true,
         1, "client_macosx", 5000, "5.0", true, nullptr},
        {"--nouser with version", {"prog", "--nouser", "update_macosx", "4711"}, "", nullptr, true, 0,
         "update_macosx", 4711, "", false, nullptr},
        {"two-argument form, version 0", {"prog", "client_macosx", "0"}, "", nullptr, true, 0, "client_macosx", 0,
         "", false, nullptr},
        {"two-argument form, version", {"prog", "client_macosx", "815"}, "", nullptr, true, 0, "client_macosx",
         815, "", false, nullptr},
        {"one other argument", {"prog", "client_macosx"}, "", nullptr, true, 0, "update_macosx", 5000, "5.0", true,
         nullptr},
        {"three other arguments", {"prog", "a", "b", "c"}, "", nullptr, true, 0, "update_macosx", 5000, "5.0",
         true, nullptr},
        {"invalid number", {"prog", "--clientupdate", "client_macosx", "abc"}, "", nullptr, false, 1,
         "client_macosx", 0, "", false, "Invalid version nr (abc)"},
        {"number too large", {"prog", "client_macosx", "99999999999"}, "", nullptr, false, 0, "client_macosx", 0,
         "", false, "Invalid version nr (99999999999)"},
        {"alpha revision wins over abc", {"prog", "--clientupdate", "client_macosx", "abc"}, "", alpha900, true,
         1, "client_macosx", 900, "", false, nullptr},
        {"alpha without revision asks for alpha", {"prog"}, "", alpha0, true, 0, "update_macosx", 5200,
         "5.2 alpha", true, nullptr},
        {"key Beta selects beta", {"prog", "--nouser"}, "", upperBeta, true, 0, "update_macosx", 5100,
         "5.1 beta", true, nullptr},
        {"argument file", {"prog"}, "--clientupdate\nclient_macosx\n4711\n3.1.2\n", nullptr, true, 1, "client_macosx",
         4711, "3.1.2", false, nullptr},
        {"argument file in UTF-8", {"prog"}, "--clientupdate\nclient_macosx\n4711\nversi\xc3\xb3n \xe7\x89\x88\n",
         nullptr, true, 1, "client_macosx", 4711, "versi\xc3\xb3n \xe7\x89\x88", false, nullptr},
        {"argument file cut at NUL, empty lines dropped", {"prog"},
         "--clientupdate\n\nclient_macosx\n12\n#\n\0ignored\n"s, nullptr, true, 1, "client_macosx", 12, "", false,
         nullptr},
        {"arguments win over the file", {"prog", "client_macosx", "7"}, "--clientupdate\nclient_macosx\n4711\n",
         nullptr, true, 0, "client_macosx", 7, "", false, nullptr},
    };

    for (const GrammarCase& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each row gets a fresh installation and server, so neither files nor request counts carry
        // over from the row before.
        FakeInstallation install;
        ASSERT_TRUE(install.isValid());
        VersionServer server;
        if (!tc.argsFile.empty()) {
            // The size is passed explicitly so that the content does not end at the embedded NUL.
            // The parser has to do that cut itself: "ignored" must reach the disk for the row to
            // prove anything.
            const QByteArray content(tc.argsFile.data(), int(tc.argsFile.size()));
            ASSERT_TRUE(FakeInstallation::writeFile(install.tempRoot() + "/qm7clientupdateargs", content));
        }
        if (tc.channelIni) {
            ASSERT_TRUE(FakeInstallation::writeFile(install.configDir() + "/update.ini", tc.channelIni));
        }

        Configuration config;
        // Both spies are attached before parsing, because fatalError is emitted during the call
        // itself and would otherwise be missed.
        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        EXPECT_EQ(config.parseCommandLineOptions(tc.args), tc.parsed);
        EXPECT_EQ(config.m_clientUpdate, tc.step);
        EXPECT_EQ(config.m_clientType, QString::fromUtf8(tc.type));
        // A failed parse reports exactly one error and leaves the configuration not ready. Nothing
        // further is defined for such a row, so the loop moves on.
        if (tc.fatal) {
            ASSERT_EQ(fatal.count(), 1);
            EXPECT_EQ(fatal.at(0).at(0).toString(), QString::fromUtf8(tc.fatal));
            EXPECT_FALSE(config.m_ready);
            continue;
        }
        EXPECT_EQ(fatal.count(), 0);
        // Parsing makes the configuration ready at once when the version is known locally.
        // Otherwise it returns true while the answer is still outstanding.
        EXPECT_EQ(config.m_ready, !tc.queried);
        if (tc.queried) {
            // The number stays 0 until the reply is handled, which happens only when the event
            // loop runs inside wait(). The wait is limited to ten seconds so that a lost reply
            // fails the row and does not hang it.
            EXPECT_EQ(config.m_versionNumber, 0);
            ASSERT_TRUE(ready.wait(10000));
            EXPECT_EQ(server.http().requestCount("/qm7-client-2"), 1);
        } else {
            // A locally known version sets m_ready without emitting the signal. Callers therefore
            // have to look at the flag after parsing and cannot rely on ready() alone.
            EXPECT_EQ(ready.count(), 0);
            EXPECT_EQ(server.http().requestCount(), 0);
        }
        EXPECT_TRUE(config.m_ready);
        EXPECT_EQ(config.m_versionNumber, tc.version);
        EXPECT_EQ(config.m_versionString, QString::fromUtf8(tc.versionString));
        // Called while the configuration and the server still exist, since both are destroyed at
        // the end of the loop body.
        EXPECT_TRUE(waitForDownloaders());
    }
}

TEST(ConfigurationCommandLine, MissingTypeOrVersion)
{
    FakeInstallation install;
    const struct
    {
        QStringList args;
        // Position where the client type is expected, with the version right behind it. For
        // {"prog", "--clientupdate", "client_macosx"} and index 2, the type is found at 2 but the
        // list ends before 3, so the version is what is missing.
        int index;
        const char* fatal;
    } cases[] = {
        {{"prog", "--clientupdate"}, 2, "No client type specified"},
        {{"prog", "--clientupdate", "client_macosx"}, 2, "No client version specified"},
        {{"prog"}, 1, "No client type specified"},
    };
    for (const auto& tc : cases) {
        Configuration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);
        // Called directly because the full parser does not get here with these lists: in the
        // grammar table the same arguments lead to a query and not to an error.
        EXPECT_FALSE(config.parseTypeAndVersion(tc.args, tc.index));
        ASSERT_EQ(fatal.count(), 1);
        EXPECT_EQ(fatal.at(0).at(0).toString(), tc.fatal);
    }
}

TEST(ConfigurationChannel, ChannelTable)
{
    const struct
    {
        const char* what;
        const char* configIni;   // null: none
        const char* installIni;  // null: none
        // The rows use 0 for the default, 1 for beta and 2 for alpha.
        int channel;
        // Taken from alphaRevno and 0 without it, which leaves the number to be asked from the
        // server.
        int version;
        const char* baseUrl;     // null: the default
    } cases[] = {
        {"no update.ini", nullptr, nullptr, 0, 0, nullptr},
        {"install's file", nullptr, "[Channel]\nbeta=true\n", 1, 0, nullptr},
        {"config's file wins", "[Channel]\nalpha=http://a.example/x\nalphaRevno=12\n", "[Channel]\nbeta=true\n", 2,
         12, "http://a.example/x/"},
        {"config's file without Channel group still wins", "[update]\nstreams=3\n", "[Channel]\nbeta=true\n", 0, 0,
         nullptr},
        {"alpha URL keeps its slash", "[Channel]\nalpha=http://a.example/x/\n", nullptr, 2, 0, "http://a.example/x/"},
        {"alpha wins over beta", "[Channel]\nalpha=http://a.example/\nbeta=true\n", nullptr, 2, 0,
         "http://a.example/"},
        {"Beta key", "[Channel]\nBeta=true\n", nullptr, 1, 0, nullptr},
        {"beta false, Beta true", "[Channel]\nbeta=false\nBeta=true\n", nullptr, 1, 0, nullptr},
        {"beta false", "[Channel]\nbeta=false\n", nullptr, 0, 0, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        FakeInstallation install;
        // Set without a final slash, while the expected default has one, so the rows without an
        // alpha URL check the added slash too.
        install.environment().set("QM7_UPDATE_BASE_URL", "http://127.0.0.1:1/images");
        // The two files are not merged. Once the configuration folder has an update.ini, the
        // installation's file is not consulted for the channel, even if the first has no Channel
        // group at all.
        if (tc.configIni) {
            ASSERT_TRUE(FakeInstallation::writeFile(install.configDir() + "/update.ini", tc.configIni));
        }
        if (tc.installIni) {
            ASSERT_TRUE(FakeInstallation::writeFile(install.sharedSupportDir() + "/update.ini", tc.installIni));
        }
        Configuration config;
        config.getUpdateChannel();
        EXPECT_EQ(config.m_channel, tc.channel);
        EXPECT_EQ(config.m_versionNumber, tc.version);
        EXPECT_EQ(Configuration::getUpdateBaseUrl(), tc.baseUrl ? tc.baseUrl : "http://127.0.0.1:1/images/");
    }
}

TEST(ConfigurationChannel, UpdateGroupOnlyFromInstallation)
{
    FakeInstallation install;
    // Both files carry an [update] group with different values, so the results show which file was
    // used: the channel comes from this one, proxy and streams from the installation's.
    ASSERT_TRUE(FakeInstallation::writeFile(install.configDir() + "/update.ini",
                                            "[Channel]\nbeta=true\n[update]\nproxy=http://config.example:1\nstreams=2\n"));
    ASSERT_TRUE(FakeInstallation::writeFile(install.sharedSupportDir() + "/update.ini",
                                            "[update]\nproxy=http://install.example:8080\nstreams=9\n"));
    Configuration config;
    config.loadUpdateSettings();
    config.getUpdateChannel();
    EXPECT_EQ(config.m_channel, 1);
    EXPECT_EQ(config.m_proxy, "http://install.example:8080");
    EXPECT_EQ(config.m_streams, 9);
}

TEST(ConfigurationChannel, StreamsTable)
{
    // Only a positive number replaces the default of 6. Zero, negative values and text such as "x"
    // fall back to it, and 20 shows that larger values are not cut down to the default.
    const struct
    {
        const char* ini;
        int streams;
    } cases[] = {
        {nullptr, 6},
        {"[update]\n", 6},
        {"[update]\nstreams=0\n", 6},
        {"[update]\nstreams=-1\n", 6},
        {"[update]\nstreams=x\n", 6},
        {"[update]\nstreams=1\n", 1},
        {"[update]\nstreams=20\n", 20},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.ini ? tc.ini : "no file");
        FakeInstallation install;
        // Null writes no file at all, which is a different case from a file with an empty group.
        if (tc.ini) {
            ASSERT_TRUE(FakeInstallation::writeFile(install.sharedSupportDir() + "/update.ini", tc.ini));
        }
        Configuration config;
        config.loadUpdateSettings();
        EXPECT_EQ(config.m_streams, tc.streams);
        EXPECT_EQ(config.m_proxy, "");
    }
}

TEST(ConfigurationFolders, DerivedFromTheBundle)
{
    FakeInstallation install;
    // The parent folder is built by appending to the application folder and is not normalised.
    // Code that compares it with other paths has to clean it first, as the next check does.
    EXPECT_EQ(Configuration::appBundleParentDir(), install.appDir() + "/../../../");
    EXPECT_EQ(QDir::cleanPath(Configuration::appBundleParentDir()), install.sharedSupportDir());
    EXPECT_EQ(Configuration::installDir(), install.sharedSupportDir());
    EXPECT_EQ(Configuration::configDir(), install.configDir() + "/");
    // The variable may be given with or without a final slash; the result has exactly one either
    // way.
    install.environment().set("QM7_CONFIG_DIR", install.configDir() + "/");
    EXPECT_EQ(Configuration::configDir(), install.configDir() + "/");
    // Without the variable the folder falls back to the regular one, of which only the ending is
    // checked because the rest depends on the machine.
    install.environment().unset("QM7_CONFIG_DIR");
    EXPECT_TRUE(Configuration::configDir().endsWith("/Quillmore 7/"));
    EXPECT_EQ(Configuration::clientTypeName(0), "update_macosx");
    EXPECT_EQ(Configuration::clientTypeName(1), "client_macosx");
    // Any step other than 0 that is tried here gives the client type, so 7 behaves like 1.
    EXPECT_EQ(Configuration::clientTypeName(7), "client_macosx");
}

// Names are tried upwards from 0. Folders occupy 0 to 2, a plain file 3 and a link 4, so 5 is the
// first free one. An existing folder is skipped and not reused, whatever it contains.
TEST(ConfigurationFolders, WorkingFolderSkipsExistingNames)
{
    FakeInstallation install;
    const QString root = install.tempRoot();
    ASSERT_FALSE(root.isEmpty());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(QDir().mkdir(root + "/quillmore_temp_" + QString::number(i)));
    ASSERT_TRUE(FakeInstallation::writeFile(root + "/quillmore_temp_3", "a file"));
    // QFileInfo::exists() reports false for a link whose target is missing, so a test for
    // existence alone would take this name for free. The name has to count as taken nevertheless.
    ASSERT_TRUE(QFile::link(root + "/nowhere", root + "/quillmore_temp_4"));  // dangling link

    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    // Two empty arguments ask for a new working folder and for the default program folder, as in a
    // first start.
    ASSERT_TRUE(config.initalizeStart(QString(), QString()));
    EXPECT_EQ(config.m_tempDir, root + "/quillmore_temp_5");
    EXPECT_TRUE(QFileInfo(config.m_tempDir).isDir());
    // Only the owner may enter the folder; group and others get no rights.
    EXPECT_EQ(modeOf(config.m_tempDir), mode_t(0700));
    EXPECT_EQ(config.m_qm7Dir, Configuration::appBundleParentDir() + "../");
    EXPECT_EQ(QDir::cleanPath(config.m_qm7Dir), install.contentsDir());
    // The link was not followed.
    EXPECT_FALSE(QFileInfo::exists(root + "/nowhere"));

    // Given paths are taken over unchanged. Neither exists here, yet the call succeeds, so it does
    // not check them.
    ASSERT_TRUE(config.initalizeStart("/some/session", "/some/Client.app/Contents"));
    EXPECT_EQ(config.m_tempDir, "/some/session");
    EXPECT_EQ(config.m_qm7Dir, "/some/Client.app/Contents");
    EXPECT_EQ(fatal.count(), 0);
}

TEST(ConfigurationFolders, NoFreeWorkingFolder)
{
    FakeInstallation install;
    const QString root = install.tempRoot();
    // Occupies every name from 0 to 999. The search is bounded: after these it gives up with an
    // error and does not go on to 1000.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(FakeInstallation::writeFile(root + "/quillmore_temp_" + QString::number(i), ""));
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    EXPECT_FALSE(config.createTempDir());
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.at(0).at(0).toString(), "Unable to create temp directory.");
    // The member must stay empty on failure, so that no later step works in a folder that was not
    // created.
    EXPECT_TRUE(config.m_tempDir.isEmpty());
}

TEST(ConfigurationFolders, NoPrivateTemporaryFolder)
{
    FakeInstallation install;
    // Someone else's name in the way: a link where the private folder belongs.
    const QString root = install.tempRoot();
    // The real folder has to go first, as a link cannot be created over an existing name. The new
    // link points to an existing folder, so the path still resolves; it is refused for being a
    // link and not for being unusable.
    ASSERT_TRUE(QDir(root).removeRecursively());
    ASSERT_TRUE(QFile::link(install.root(), root));
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    // Fails before any working folder is tried, hence a different message from the one for used-up
    // names.
    EXPECT_FALSE(config.initalizeStart(QString(), QString()));
    ASSERT_EQ(fatal.count(), 1);
    EXPECT_EQ(fatal.at(0).at(0).toString(), "Unable to get temp directory.");
    // Without a private folder there is no argument file either.
    EXPECT_TRUE(Configuration::readArgsFile().isEmpty());
}
