// Starting the programs after a session: the argument file, the starter
// script and the hand-over starts, on real files and real processes.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "configuration.h"
#include "processtools.h"
#include "support/fakeinstallation.h"
#include "support/testfiles.h"
#include "support/waitfor.h"

using testsupport::FakeInstallation;

namespace {

// An updater bundle at bundle whose program records its argument count into
// record (written aside and renamed, so a reader never sees half of it).
void makeRecordingBundle(const QString& bundle, const QString& program, const QString& record)
{
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on and fails
    // later at a missing script or record.
    ASSERT_TRUE(QDir().mkpath(bundle + "/Contents/MacOS"));
    const QString path = bundle + "/Contents/MacOS/" + program;
    // For the record /r the script runs: echo "args $#" > '/r'.tmp && mv '/r.tmp' '/r'. The suffix
    // after the closing quote still belongs to the same shell word, so both commands name the same
    // file.
    const QByteArray text = "#!/bin/sh\necho \"args $#\" > "
                            + ProcessTools::shellQuote(record).toUtf8() + ".tmp && mv "
                            + ProcessTools::shellQuote(record + ".tmp").toUtf8() + " "
                            + ProcessTools::shellQuote(record).toUtf8() + "\n";
    ASSERT_TRUE(writeFile(path, text));
    // The owner's execute bit is needed because the starter script runs this file directly with
    // exec.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

}  // namespace

TEST(ProcessTools, ScriptQuotesBlanksAndQuotesAsOneWord)
{
    // A single quote cannot stand inside single quotes, so it closes the word, adds an escaped
    // quote and opens the word again. Double quotes and blanks need no treatment there.
    EXPECT_EQ(ProcessTools::starterScriptText("/tmp/a b/it's \"here\"/update"),
              QByteArray("#!/bin/sh\nexec '/tmp/a b/it'\\''s \"here\"/update'\n"));
    // Two quotes and nothing else: the opening quote, the four-character replacement twice, then
    // the closing quote.
    EXPECT_EQ(ProcessTools::shellQuote("''"), QString("''\\'''\\'''"));

    // The shell really runs the program at such a path.
    FakeInstallation install;
    // Besides blanks and both kinds of quotes the path holds $(x), which the shell would run as a
    // command if it were not inside single quotes.
    const QString bundle = install.root() + "/it's a \"session\" $(x)/SharedSupport/update.app";
    const QString record = install.root() + "/record";
    makeRecordingBundle(bundle, "update", record);
    QString error;
    const QString script = ProcessTools::writeStarterScript(bundle, ProcessTools::s_starterScriptName, &error);
    ASSERT_FALSE(script.isEmpty()) << error.toStdString();
    EXPECT_EQ(script, install.tempRoot() + "/update.sh");
    EXPECT_EQ(modeOf(script), mode_t(0700));
    // The script names the program by its absolute path, so it works from any current folder.
    EXPECT_EQ(readFile(script),
              ProcessTools::starterScriptText(QFileInfo(bundle).absoluteFilePath() + "/Contents/MacOS/update"));
    // This waits for the script, and exec puts the program in the shell's place, so the status is
    // the program's own and the record is complete without further waiting.
    EXPECT_EQ(QProcess::execute(script, {}), 0);
    EXPECT_EQ(readFile(record), QByteArray("args 0\n"));
}

TEST(ProcessTools, ArgumentFileOfStepTwoIsExactAndReadBack)
{
    FakeInstallation install;
    const QString path = Configuration::argsFilePath();
    // Longer than what follows, so a write that did not replace the whole file would leave its
    // tail behind and fail the size check.
    ASSERT_TRUE(writeFile(path, "old content that is longer than the new one\nx\ny\nz\n"));
    const QStringList args = {"--clientupdate", "client_macosx", "3", "#"};
    QString error;
    ASSERT_TRUE(ProcessTools::writeArgsFile(args, &error)) << error.toStdString();
    const QByteArray content = readFile(path);
    // The four arguments with their line ends: 15 + 14 + 2 + 2.
    EXPECT_EQ(content.size(), 33);
    EXPECT_EQ(content, QByteArray("--clientupdate\nclient_macosx\n3\n#\n"));
    // Reading back puts an empty entry at index 0, so the written arguments start at index 1.
    EXPECT_EQ(Configuration::readArgsFile(), QStringList({QString()}) + args);

    // Text outside Latin-1 travels unchanged.
    ASSERT_TRUE(ProcessTools::writeArgsFile({"--clientupdate", "client_macosx", "4", "Ünïcødé 7 — β"}, &error));
    // The fourth argument sits at index 4. value() gives an empty string for a list that is too
    // short, so a bad read shows as a failed comparison and not as a crash.
    EXPECT_EQ(Configuration::readArgsFile().value(4), QString("Ünïcødé 7 — β"));
}

TEST(ProcessTools, FilesAreCreatedAnewNotWrittenThroughLinks)
{
    FakeInstallation install;
    const QString victim = install.root() + "/victim";
    ASSERT_TRUE(writeFile(victim, "keep"));
    // Both file names are taken by links to the victim. Opening either for writing would follow
    // the link and overwrite the victim, so the link has to be replaced by a new file.
    ASSERT_TRUE(QFile::link(victim, Configuration::argsFilePath()));
    ASSERT_TRUE(QFile::link(victim, install.tempRoot() + "/update.sh"));
    const QString bundle = install.root() + "/W/SharedSupport/update.app";
    makeRecordingBundle(bundle, "update", install.root() + "/record");

    QString error;
    ASSERT_TRUE(ProcessTools::writeArgsFile({"a"}, &error)) << error.toStdString();
    ASSERT_FALSE(ProcessTools::writeStarterScript(bundle, "update.sh", &error).isEmpty()) << error.toStdString();
    EXPECT_EQ(readFile(victim), QByteArray("keep"));
    EXPECT_FALSE(QFileInfo(Configuration::argsFilePath()).isSymLink());
    // Owner may read and write; the argument file needs no execute bit, unlike the script with its
    // 0700.
    EXPECT_EQ(modeOf(Configuration::argsFilePath()), mode_t(0600));
    EXPECT_FALSE(QFileInfo(install.tempRoot() + "/update.sh").isSymLink());
}

TEST(ProcessTools, ArgumentWithLineEndIsRefused)
{
    FakeInstallation install;
    QString error;
    // The file holds one argument per line, so "7\n--nouser" would read back as two arguments, 7
    // and --nouser. The zero character is added as a QChar because a plain C string would end at
    // it.
    for (const QString& bad : {QString("7\n--nouser"), QString("7\r"), QString("a") + QChar(0) + "b"}) {
        EXPECT_FALSE(ProcessTools::writeArgsFile({"--clientupdate", "client_macosx", "7", bad}, &error));
        EXPECT_TRUE(error.contains("line end")) << error.toStdString();
        // The bad argument comes last, yet the good ones before it must not be written either.
        EXPECT_FALSE(QFileInfo::exists(Configuration::argsFilePath()));
    }
}

TEST(ProcessTools, StartClientUpdaterHandsTheArgumentsOver)
{
    FakeInstallation install;
    const QString session = install.root() + "/session folder";
    const QString record = install.root() + "/record";
    makeRecordingBundle(session + "/SharedSupport/update.app", "update", record);
    QString error;
    // The arguments travel in the file and not on the command line, which is why the program below
    // still counts 0 of them.
    ASSERT_TRUE(ProcessTools::startClientUpdater(session, {"--clientupdate", "client_macosx", "3", "#"}, &error))
        << error.toStdString();
    // The start does not wait for the program. The record appears under its final name only by the
    // rename, so once it exists it can be read in full.
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(record); }));
    EXPECT_EQ(readFile(record), QByteArray("args 0\n"));
    EXPECT_EQ(readFile(Configuration::argsFilePath()), QByteArray("--clientupdate\nclient_macosx\n3\n#\n"));
}

TEST(ProcessTools, FailedStartsAreReported)
{
    FakeInstallation install;
    // Shared by all three failures without being cleared, so each check looks for wording of its
    // own.
    QString error;
    // No updater in the session folder: nothing is started, no script is left.
    EXPECT_FALSE(ProcessTools::startClientUpdater(install.root() + "/empty", {"--clientupdate"}, &error));
    EXPECT_TRUE(error.contains("no application bundle")) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(install.tempRoot() + "/update.sh"));
    // Nor an argument file that the next start without arguments would take.
    EXPECT_FALSE(QFileInfo::exists(Configuration::argsFilePath()));

    // No client next to the installation.
    EXPECT_FALSE(ProcessTools::startQm7Client(install.contentsDir() + "/", &error));
    EXPECT_TRUE(error.contains("Quillmore 7 Client.app")) << error.toStdString();

    // The script's name is taken by a folder that cannot be removed.
    const QString session = install.root() + "/session";
    // This bundle is complete, so the start gets past the check that failed first and reaches the
    // writing of the script.
    makeRecordingBundle(session + "/SharedSupport/update.app", "update", install.root() + "/record");
    // The inner folder keeps update.sh from being empty, so neither removing it as a file nor as
    // an empty folder can succeed.
    ASSERT_TRUE(QDir().mkpath(install.tempRoot() + "/update.sh/inside"));
    EXPECT_FALSE(ProcessTools::startClientUpdater(session, {"--clientupdate"}, &error));
    EXPECT_TRUE(error.contains("cannot remove")) << error.toStdString();
    // A start that fails at the script must not leave its arguments behind, whichever of the two
    // files is written first.
    EXPECT_FALSE(QFileInfo::exists(Configuration::argsFilePath()));
}

TEST(ProcessTools, UnusablePrivateFolderWritesAndStartsNothing)
{
    FakeInstallation install;
    const QString session = install.root() + "/session";
    const QString record = install.root() + "/record";
    makeRecordingBundle(session + "/SharedSupport/update.app", "update", record);
    // The system temporary folder is a plain file, so no private folder can
    // be made inside it (permissions alone do not stop every user).
    ASSERT_TRUE(writeFile(install.root() + "/plain", "x"));
    // Changed only after the bundle is in place, so the unusable folder is the one reason for the
    // failures below.
    install.environment().set("TMPDIR", install.root() + "/plain");
    QString error;
    EXPECT_FALSE(ProcessTools::writeArgsFile({"a"}, &error));
    EXPECT_TRUE(error.contains("no private temporary folder")) << error.toStdString();
    EXPECT_TRUE(ProcessTools::writeStarterScript(session + "/SharedSupport/update.app", "update.sh", &error).isEmpty());
    EXPECT_TRUE(error.contains("no private temporary folder")) << error.toStdString();
    EXPECT_FALSE(ProcessTools::startClientUpdater(session, {"--clientupdate"}, &error));
    // Lets pending events run before the check, since a started program would write its record
    // only some time after the call.
    drainEvents();
    EXPECT_FALSE(QFileInfo::exists(record));
}
