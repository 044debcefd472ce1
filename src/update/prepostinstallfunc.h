#pragma once

#include <QString>

#include "asyncfunc.h"
#include "installcommand.h"

class Configuration;

// Runs one install command on a pool thread: the program of that name in the
// working folder, after its digest has been checked once more and its
// owner's execute bit set, with each argument preceded by "--". A program that
// is current in the installation arrives by no download; its installed copy
// is copied into the working folder and that copy is checked instead. The
// program runs in a process group of its own and is judged by its exit code;
// a command that runs past runLimitMs() is ended with all it started and
// counts as failed, and so is one still running when the updater ends.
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
    QString m_qm7Dir;

signals:
    void reboot_with_confirmation();

private:
    bool prepareProgram(const QString& program, QString* why);
    bool copyInstalledProgram(const QString& program, QString* why);
};
