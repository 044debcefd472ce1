// Install commands: shell programs written into the working folder the way
// downloads arrive there (no execute bit), judged by their exit codes.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>

#include "prepostinstalllisttaskspecification.h"
#include "prepostinstallfunc.h"
#include "rebootrequest.h"
#include "support/releasefixture.h"
#include "support/testfiles.h"
#include "support/waitfor.h"

using namespace testsupport;

namespace {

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

TEST_F(InstallCommandTest, EmptyListFinishesSilently)
{
    QList<InstallCommand> list;
    QStringList lines;
    EXPECT_EQ(runList(&list, &lines), TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(lines.isEmpty());
}

} // namespace
