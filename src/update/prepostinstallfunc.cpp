#include "prepostinstallfunc.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <atomic>

#include "checksigfunc.h"
#include "configuration.h"

namespace {

constexpr int kStartLimitMs = 30000;
// A program asks for a reboot by exiting with 1010; a POSIX exit status keeps
// only its low eight bits, so that request arrives as 242.
constexpr int kRebootCode = 1010;
constexpr int kRebootStatus = kRebootCode & 0xff;
std::atomic<int> s_runLimitMs{10 * 60 * 1000};

} // namespace

PrePostInstallFunc::PrePostInstallFunc(const InstallCommand* command, Configuration* cfg)
    : m_command(*command)
    , m_tempDir(cfg->m_tempDir)
{
}

int PrePostInstallFunc::runLimitMs()
{
    return s_runLimitMs.load();
}

void PrePostInstallFunc::setRunLimitMs(int ms)
{
    s_runLimitMs.store(ms);
}

bool PrePostInstallFunc::prepareProgram(const QString& program, QString* why)
{
    // Only a download of this session that still has its listed digest runs.
    CheckSigFunc check(program, m_command.hash);
    if (m_command.hash.isEmpty() || !check.run()) {
        *why = tr("the program is not a verified download of this update");
        return false;
    }
    // Downloads carry no mode bits of their own.
    QFile file(program);
    if (!file.setPermissions(file.permissions() | QFileDevice::ExeOwner)) {
        *why = tr("the program cannot be made executable");
        return false;
    }
    return true;
}

bool PrePostInstallFunc::run()
{
    const QString& command = m_command.command;
    const bool required = m_command.required;
    QStringList args;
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
        return !required;
    }

    QProcess process;
    process.setWorkingDirectory(m_tempDir);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, args, QIODevice::ReadOnly);
    qDebug() << "Starting" << command << "state" << process.state();
    if (!process.waitForStarted(kStartLimitMs)) {
        qDebug() << "Failed to start process, state =" << process.state() << ", error ="
                 << process.errorString();
        emit message(tr("Failed to start %1: %2").arg(command, process.errorString()));
        return !required;
    }
    qDebug() << "Wait for started completed";
    if (!process.waitForFinished(runLimitMs())) {
        QString error = process.errorString();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(-1);
            error = tr("it did not end within %1 seconds").arg(runLimitMs() / 1000.0);
        }
        qDebug() << "Failed to run process, state =" << process.state() << ", error =" << error;
        emit message(tr("Failed to run %1: %2").arg(command, error));
        return !required;
    }
    qDebug() << "Wait for finished completed";
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    qDebug() << "Process exit code:" << code;
    switch (code) {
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
    default:
        return !required;
    }
}
