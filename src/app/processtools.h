#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Starts the programs that follow an update session: after step one the new
// updater in the session folder (through the argument file and a starter
// script in the private temporary folder), after step two the client. Every
// operation says whether it worked; *error (when given) says why not.
class ProcessTools
{
public:
    ProcessTools() = delete;

    static const QString s_starterScriptName;   // "update.sh"

    // Starts step two: writes args into the argument file, writes the starter
    // script for dir + "/SharedSupport/update.app" and starts it detached.
    // On failure neither file is left.
    static bool startClientUpdater(const QString& dir, const QStringList& args, QString* error = nullptr);
    // Removes the argument file and the starter script (a folder of either
    // name stays); a hand-over that did not start the next program leaves
    // neither behind.
    static void removeHandOverFiles();
    // Opens "Quillmore 7 Client.app" next to the bundle whose Contents folder
    // dir is (dir ends in "/").
    static bool startQm7Client(const QString& dir, QString* error = nullptr);

    // Writes the argument file: each argument and "\n", UTF-8, created anew.
    // An argument holding a line end or a NUL is refused: it would turn into
    // further arguments when the file is read back.
    static bool writeArgsFile(const QStringList& args, QString* error = nullptr);
    // Writes the starter script for the bundle at appPath as name in the
    // private temporary folder (created anew, mode 0700) and returns its
    // path; empty when the bundle has no program to start or the script
    // cannot be written.
    static QString writeStarterScript(const QString& appPath, const QString& name, QString* error = nullptr);
    // The script that starts program: "#!/bin/sh", then exec and the path as
    // one single-quoted shell word.
    static QByteArray starterScriptText(const QString& program);
    // text as one shell word: in single quotes, each "'" as '\''.
    static QString shellQuote(const QString& text);
    // Path of the starter script in the private temporary folder; empty when
    // that folder is not usable.
    static QString starterScriptPath();
};
