#pragma once

#include <QString>
#include <QStringList>

// One program to run before or after the files are installed.
struct InstallCommand
{
    InstallCommand() = default;
    InstallCommand(const QString& command, const QStringList& arguments, bool required)
        : command(command), arguments(arguments), required(required)
    {
    }

    QString command;        // the program's file name inside the working folder
    QStringList arguments;  // installation-folder placeholder already replaced
    bool required = true;   // false: a failure does not fail the update
    QString hash;           // SHA-512 digest of the program as the product ini lists
                            // it for the download of that name; empty when no
                            // whole-file line names it, and then it is not run
    QString installedPath;  // that line's install path when its installed copy
                            // matched the digest as the lists were built: no
                            // download brings the program, it is copied from
                            // there into the working folder instead
};
