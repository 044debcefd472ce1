/*
 * Checks one install command's program, runs it and turns the outcome into success or failure.
 * run() first has prepareProgram() make sure that the file in the working folder has the listed
 * digest, with copyInstalledProgram() as the fallback source, and only then starts it through
 * ProcessGroup. A failure at any stage ends as !required, so an optional command cannot fail its
 * caller. The constructor's copies are what the job works on; the run limit is the one value
 * shared between jobs.
 */
#include "prepostinstallfunc.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <atomic>

#include "checksigfunc.h"
#include "configuration.h"
#include "freshfile.h"
#include "processgroup.h"
#include "productinipath.h"

namespace {

// A program asks for a reboot by exiting with 1010; a POSIX exit status keeps
// only its low eight bits, so that request arrives as 242.
constexpr int kRebootCode = 1010;
constexpr int kRebootStatus = kRebootCode & 0xff;
// Read on pool threads while another thread may set it, hence atomic.
std::atomic<int> s_runLimitMs{10 * 60 * 1000};

} // namespace

PrePostInstallFunc::PrePostInstallFunc(const InstallCommand* command, Configuration* cfg)
    : m_command(*command)
    , m_tempDir(cfg->m_tempDir)
    , m_qm7Dir(cfg->m_qm7Dir)
{
}

int PrePostInstallFunc::runLimitMs()
{
    return s_runLimitMs.load();
}

void PrePostInstallFunc::setRunLimitMs(int ms)
{
    // run() reads the limit when it starts a program, so a new value does not extend or shorten
    // the run of one already started.
    s_runLimitMs.store(ms);
}

bool PrePostInstallFunc::prepareProgram(const QString& program, QString* why)
{
    // Only a download of this session, or a copy of the installed program,
    // that has the listed digest runs.
    const auto verified = [&] {
        // A fresh check for each call, because prepareProgram() asks twice: about the download
        // and, if that fails, about the installed copy put in its place. An empty hash fails
        // without running the check.
        CheckSigFunc check(program, m_command.hash);
        return !m_command.hash.isEmpty() && check.run();
    };
    if (!verified()) {
        // Without a hash the copy could not pass the second check either, so it is not even made.
        if (m_command.hash.isEmpty() || m_command.installedPath.isEmpty()) {
            *why = tr("the program is not a verified download of this update");
            return false;
        }
        if (!copyInstalledProgram(program, why))
            return false;
        // The copy is checked rather than its source, so the digest belongs to the very file that
        // will be started.
        if (!verified()) {
            // A file that failed the check does not stay in the working folder under the program's
            // name.
            QFile::remove(program);
            *why = tr("its installed copy does not have the listed digest");
            return false;
        }
    }
    // Downloads carry no mode bits of their own.
    QFile file(program);
    // The bit is added to the present ones: 0644 becomes 0744.
    if (!file.setPermissions(file.permissions() | QFileDevice::ExeOwner)) {
        *why = tr("the program cannot be made executable");
        return false;
    }
    return true;
}

bool PrePostInstallFunc::copyInstalledProgram(const QString& program, QString* why)
{
    // The folders may have changed since the lists were built; the file
    // itself is read without following a link.
    const QString& rel = m_command.installedPath;
    // This text stands for a failed isInside(): the && then skips the copy, which is handed the
    // same variable for its own reason.
    QString reason = tr("a link on the way leads out of the installation");
    const bool copied = ProductIniPath::isInside(m_qm7Dir, rel, false)
        && FreshFile::copy(m_qm7Dir + QLatin1Char('/') + rel, program, 0700, &reason);
    if (!copied) {
        qDebug() << "Copying installed program" << rel << "to" << program << "failed:" << reason;
        *why = tr("its installed copy cannot be copied into the working folder: %1").arg(reason);
        return false;
    }
    qDebug() << "Copied installed program" << rel << "to" << program;
    return true;
}

bool PrePostInstallFunc::run()
{
    const QString& command = m_command.command;
    const bool required = m_command.required;
    QStringList args;
    // An argument listed as "silent" reaches the program as "--silent". The list stays a list, so
    // no joined command line has to be split again.
    for (const QString& arg : qAsConst(m_command.arguments))
        args << QStringLiteral("--") + arg;
    qDebug() << "Starting" << command << "args" << args;
    qDebug() << "temp dir:" << m_tempDir;
    emit message(tr("Starting %1").arg(command));

    const QString program = m_tempDir + QDir::separator() + command;
    QString why;
    if (!prepareProgram(program, &why)) {
        qDebug() << "Refused to start" << program << why;
        emit message(tr("Failed to start %1: %2").arg(command, why));
        // A refused optional command returns true, and the message is then the sole sign of it for
        // the user.
        return !required;
    }

    // Holds this pool thread until the program has ended or was given up; the working folder is
    // passed along with the full program path.
    const ProcessGroup::Result ran = ProcessGroup::run(program, args, m_tempDir, runLimitMs());
    if (ran.outcome == ProcessGroup::NOT_STARTED) {
        qDebug() << "Failed to start process, error =" << ran.error;
        emit message(tr("Failed to start %1: %2").arg(command, ran.error));
        return !required;
    }
    qDebug() << "Wait for started completed";
    if (ran.outcome == ProcessGroup::TIMED_OUT || ran.outcome == ProcessGroup::ENDED) {
        const QString error = ran.outcome == ProcessGroup::TIMED_OUT
            ? tr("it did not end within %1 seconds").arg(runLimitMs() / 1000.0)
            : tr("the updater is ending");
        qDebug() << "Failed to run process, error =" << error;
        emit message(tr("Failed to run %1: %2").arg(command, error));
        return !required;
    }
    qDebug() << "Wait for finished completed";
    // An outcome that is left here without an exit code becomes -1. An exit status lies between 0
    // and 255, so -1 matches no case and goes to default.
    const int code = ran.outcome == ProcessGroup::EXITED ? ran.exitCode : -1;
    qDebug() << "Process exit code:" << code;
    switch (code) {
    // A reboot request counts as success, for required commands too; the signal only passes the
    // request on and does not wait for an answer.
    case kRebootStatus:
    case kRebootCode:
        emit message(tr("%1 completed sucessfully, reboot required").arg(command));
        emit reboot_with_confirmation();
        return true;
    case 0:
        emit message(tr("%1 completed sucessfully").arg(command));
        return true;
    case 1:
        emit message(tr("Failed to complete %1, exit code: %2").arg(command).arg(1));
        return !required;
    // Other codes, and the -1 from above, fail a required command without a message to the window;
    // the code is in the debug output.
    default:
        return !required;
    }
}
