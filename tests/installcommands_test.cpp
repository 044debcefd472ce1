// Install commands: shell programs written into the working folder the way
// downloads arrive there (no execute bit), judged by their exit codes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTimer>

#include <functional>

#include "prepostinstalllisttaskspecification.h"
#include "prepostinstallfunc.h"
#include "processgroup.h"
#include "rebootrequest.h"
#include "support/processstate.h"
#include "support/releasefixture.h"
#include "support/testfiles.h"
#include "support/waitfor.h"

using namespace testsupport;

namespace {

// A command that starts a helper of its own and then waits: each writes its
// process id into the working folder; with ignoreTerm the one does not end
// on TERM.
QByteArray startsAHelper(bool leaderIgnoresTerm, bool helperIgnoresTerm)
{
    QByteArray body;
    body += "sh -c '" + QByteArray(helperIgnoresTerm ? "trap \"\" TERM; " : "")
          + "echo $$ > helper.pid; while :; do sleep 0.05; done' &\n";
    if (leaderIgnoresTerm)
        body += "trap '' TERM\n";
    body += "echo $$ > leader.pid\n"
            "while :; do sleep 0.05; done";
    return body;
}

class InstallCommandTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(fx.isValid()); }

    // A program in the working folder and its record, as the list builder
    // makes it.
    InstallCommand program(const QString& name, const QByteArray& body, bool required = true)
    {
        const QByteArray script = "#!/bin/sh\n" + body + "\n";
        EXPECT_TRUE(ReleaseFixture::put(fx.work(name), script, 0600));
        InstallCommand command(name, {}, required);
        command.hash = sha512Hex(script);
        return command;
    }

    int runList(QList<InstallCommand>* list, QStringList* lines)
    {
        PrePostInstallListTaskSpecification task(list, &fx.config, nullptr, 0.1);
        return runTask(&task, lines);
    }

    ReleaseFixture fx;
};

struct CommandCase
{
    const char* body;
    bool required;
    bool hashMatches;
    int state;
    QStringList lines;
    int reboots;
};

TEST_F(InstallCommandTest, ExitCodesDecideTheOutcome)
{
    const QString started = "Starting cmd";
    const QString notVerified = "Failed to start cmd: the program is not a verified download of this update";
    const CommandCase cases[] = {
        {"exit 0", true, true, TaskSpecification::TASK_FINISHED, {started, "cmd completed sucessfully"}, 0},
        {"exit 1010", true, true, TaskSpecification::TASK_FINISHED,
         {started, "cmd completed sucessfully, reboot required"}, 1},
        {"exit 1", true, true, TaskSpecification::TASK_FAILED,
         {started, "Failed to complete cmd, exit code: 1"}, 0},
        {"exit 1", false, true, TaskSpecification::TASK_FINISHED,
         {started, "Failed to complete cmd, exit code: 1"}, 0},
        {"exit 2", true, true, TaskSpecification::TASK_FAILED, {started}, 0},
        {"kill -9 $$", true, true, TaskSpecification::TASK_FAILED, {started}, 0},
        {"exit 0", true, false, TaskSpecification::TASK_FAILED, {started, notVerified}, 0},
        {"exit 0", false, false, TaskSpecification::TASK_FINISHED, {started, notVerified}, 0},
    };
    for (const CommandCase& c : cases) {
        QList<InstallCommand> list{program("cmd", c.body, c.required)};
        if (!c.hashMatches)
            list[0].hash = sha512Hex("something else");
        QSignalSpy reboots(RebootRequest::instance(), &RebootRequest::rebootWithConfirmation);
        QStringList lines;
        EXPECT_EQ(runList(&list, &lines), c.state) << c.body;
        EXPECT_EQ(lines, QStringList{"Starting install condition"} + c.lines) << c.body;
        drainEvents();
        EXPECT_EQ(reboots.count(), c.reboots) << c.body;
    }
}

TEST_F(InstallCommandTest, ArgumentsGetTwoHyphensAndTheExecuteBitIsSet)
{
    QList<InstallCommand> list{program("args", "printf '%s\\n' \"$@\" > \"$PWD/seen\"")};
    list[0].arguments = QStringList{"a", "b=1"};
    QStringList lines;
    ASSERT_EQ(runList(&list, &lines), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readFile(fx.work("seen")), QByteArray("--a\n--b=1\n"));
    EXPECT_TRUE(QFile(fx.work("args")).permissions() & QFileDevice::ExeOwner);
}

TEST_F(InstallCommandTest, MissingProgramAndRunLimit)
{
    // A listed program that never arrived.
    InstallCommand missing("missing", {}, true);
    missing.hash = sha512Hex("#!/bin/sh\n");
    QList<InstallCommand> list{missing};
    QStringList lines;
    EXPECT_EQ(runList(&list, &lines), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(lines.last(), QString("Failed to start missing: the program is not a verified download of this update"));

    // A verified file that the system cannot start.
    InstallCommand text("text", {}, true);
    text.hash = sha512Hex("no program\n");
    ASSERT_TRUE(ReleaseFixture::put(fx.work("text"), "no program\n", 0600));
    list = {text};
    lines.clear();
    EXPECT_EQ(runList(&list, &lines), TaskSpecification::TASK_FAILED);
    // The system's reason (the locale's words for "Exec format error").
    EXPECT_TRUE(lines.last().startsWith("Failed to start text: ")) << lines.last().toStdString();
    EXPECT_FALSE(lines.last().contains("verified"));

    // A command past the bound is stopped and counts as failed; an optional
    // one lets the next command run.
    const int limit = PrePostInstallFunc::runLimitMs();
    EXPECT_EQ(limit, 600000);
    PrePostInstallFunc::setRunLimitMs(1000);
    list = {program("slow", "exec sleep 30", false), program("next", "exit 0")};
    lines.clear();
    EXPECT_EQ(runList(&list, &lines), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(lines, (QStringList{"Starting install condition", "Starting slow",
                                  "Failed to run slow: it did not end within 1 seconds", "Starting next",
                                  "next completed sucessfully"}));
    list = {program("slow", "exec sleep 30", true), program("next", "exit 0")};
    lines.clear();
    EXPECT_EQ(runList(&list, &lines), TaskSpecification::TASK_FAILED);
    EXPECT_FALSE(lines.contains("Starting next"));
    PrePostInstallFunc::setRunLimitMs(limit);
}

// A command past the bound is ended with everything it started, whatever of
// it ignores TERM.
TEST_F(InstallCommandTest, ACommandPastTheBoundLeavesNothingRunning)
{
    const int limit = PrePostInstallFunc::runLimitMs();
    const int grace = ProcessGroup::graceMs();
    EXPECT_EQ(grace, 3000);
    PrePostInstallFunc::setRunLimitMs(1000);
    ProcessGroup::setGraceMs(300);
    const bool cases[][2] = {{false, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        QFile::remove(fx.work("leader.pid"));
        QFile::remove(fx.work("helper.pid"));
        QList<InstallCommand> list{program("cmd", startsAHelper(c[0], c[1]))};
        QStringList lines;
        EXPECT_EQ(runList(&list, &lines), TaskSpecification::TASK_FAILED) << c[0] << c[1];
        EXPECT_EQ(lines.last(), QString("Failed to run cmd: it did not end within 1 seconds"));
        const pid_t leader = pidIn(fx.work("leader.pid"));
        const pid_t helper = pidIn(fx.work("helper.pid"));
        ASSERT_GT(leader, 0);
        ASSERT_GT(helper, 0);
        EXPECT_FALSE(isRunning(leader)) << c[0] << c[1];
        EXPECT_TRUE(waitFor([&] { return !isRunning(helper); }, 5000)) << c[0] << c[1];
    }
    PrePostInstallFunc::setRunLimitMs(limit);
    ProcessGroup::setGraceMs(grace);
}

// The updater ends while a command runs: the command and what it started are
// ended within the grace, not waited for up to the bound, and nothing starts
// any more.
TEST_F(InstallCommandTest, TheUpdatersEndEndsARunningCommand)
{
    ProcessGroup::setGraceMs(300);
    QList<InstallCommand> list{program("cmd", startsAHelper(true, true)), program("next", "exit 0")};
    QTimer end;
    QObject::connect(&end, &QTimer::timeout, [&] {
        if (QFile::exists(fx.work("helper.pid")) && QFile::exists(fx.work("leader.pid")))
            ProcessGroup::endAll();
    });
    end.start(10);
    QStringList lines;
    EXPECT_EQ(runList(&list, &lines), TaskSpecification::TASK_FAILED);
    end.stop();
    EXPECT_EQ(lines, (QStringList{"Starting install condition", "Starting cmd",
                                  "Failed to run cmd: the updater is ending"}));
    EXPECT_FALSE(isRunning(pidIn(fx.work("leader.pid"))));
    EXPECT_TRUE(waitFor([&] { return !isRunning(pidIn(fx.work("helper.pid"))); }, 5000));

    list = {program("next", "echo ran > ran")};
    lines.clear();
    EXPECT_EQ(runList(&list, &lines), TaskSpecification::TASK_FAILED);
    EXPECT_EQ(lines.last(), QString("Failed to start next: the updater is ending"));
    EXPECT_FALSE(QFile::exists(fx.work("ran")));
    ProcessGroup::allowStarts();
    ProcessGroup::setGraceMs(3000);
}

// A program that is installed and current arrives by no download: its
// installed copy is copied into the working folder, and that copy is checked
// and run. The installed file is read as it stands, never through a link.
TEST_F(InstallCommandTest, ACurrentProgramRunsFromACopyOfTheInstalledOne)
{
    const QByteArray script = "#!/bin/sh\necho ran >> \"$PWD/runs\"\n";
    ASSERT_TRUE(fx.put(fx.outsideDir() + "/post", script, 0755));
    struct Case
    {
        const char* name;
        std::function<bool()> install; // puts SharedSupport/post in place
        bool runs;
        QString line;
    };
    const QString installed = fx.installed("SharedSupport/post");
    const Case cases[] = {
        {"current", [&] { return fx.put(installed, script, 0644); }, true, "post completed sucessfully"},
        {"an old copy in the working folder",
         [&] { return fx.put(installed, script, 0644) && fx.put(fx.work("post"), "#!/bin/sh\nexit 1\n", 0700); }, true,
         "post completed sucessfully"},
        {"changed since the lists were built", [&] { return fx.put(installed, script + "exit 0\n", 0644); }, false,
         "Failed to start post: its installed copy does not have the listed digest"},
        {"a link", [&] { return QDir().mkpath(fx.installed("SharedSupport")) && QFile::link(fx.outsideDir() + "/post", installed); },
         false, "Failed to start post: its installed copy cannot be copied into the working folder: "},
        {"behind a folder link out",
         [&] { return QDir().mkpath(fx.installDir()) && QFile::link(fx.outsideDir(), fx.installed("SharedSupport")); },
         false, "Failed to start post: its installed copy cannot be copied into the working folder: "
                "a link on the way leads out of the installation"},
    };
    for (const Case& c : cases) {
        QDir(fx.installDir()).removeRecursively();
        QDir(fx.workDir()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(fx.workDir()));
        ASSERT_TRUE(c.install()) << c.name;
        InstallCommand post("post", {}, true);
        post.hash = sha512Hex(script);
        post.installedPath = "SharedSupport/post";
        QList<InstallCommand> list{post};
        QStringList lines;
        EXPECT_EQ(runList(&list, &lines), c.runs ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED)
            << c.name;
        EXPECT_TRUE(lines.last().startsWith(c.line)) << c.name << ": " << lines.last().toStdString();
        EXPECT_EQ(readFile(fx.work("runs")), QByteArray(c.runs ? "ran\n" : "")) << c.name;
        // Run or not, no unchecked copy is left to run.
        EXPECT_EQ(readFile(fx.work("post")), c.runs ? script : QByteArray()) << c.name;
        EXPECT_EQ(readFile(fx.outsideDir() + "/post"), script) << c.name;
    }
}

TEST_F(InstallCommandTest, EmptyListFinishesSilently)
{
    QList<InstallCommand> list;
    QStringList lines;
    EXPECT_EQ(runList(&list, &lines), TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(lines.isEmpty());
}

} // namespace
