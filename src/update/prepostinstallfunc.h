#pragma once

#include <QString>

#include "asyncfunc.h"
#include "installcommand.h"

class Configuration;

// Runs one install command on a pool thread: the program of that name in the
// working folder, after its digest has been checked once more and its
// owner's execute bit set, with each argument preceded by "--". It is judged
// by its exit code; a command that runs past runLimitMs() is stopped and
// counts as failed.
class PrePostInstallFunc : public ASyncFunc
{
    Q_OBJECT
public:
    PrePostInstallFunc(const InstallCommand* command, Configuration* cfg);

    // True: the command succeeded, or failed while optional.
    bool run() override;

    // How long a command may run once started: ten minutes by default.
    static int runLimitMs();
    static void setRunLimitMs(int ms);

    // Copies: the job may outlive the task tree.
    InstallCommand m_command;
    QString m_tempDir;

signals:
    void reboot_with_confirmation();

private:
    bool prepareProgram(const QString& program, QString* why);
};
