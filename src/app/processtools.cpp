/*
 * Passes control from a finished update session to the next program. startClientUpdater writes the
 * arguments to a file, then a shell script that execs the program in the new bundle, and starts
 * that script detached; the file must be complete by then, because the script passes no arguments.
 * If one of these stages fails, both files are removed. The client takes a shorter way and is
 * opened directly as a bundle.
 */
#include "processtools.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "bundleopener.h"
#include "configuration.h"
#include "freshfile.h"
#include "platform.h"

const QString ProcessTools::s_starterScriptName = QStringLiteral("update.sh");

namespace {

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

const QString kClientBundleName = QStringLiteral("Quillmore 7 Client.app");

} // namespace

QString ProcessTools::shellQuote(const QString& text)
{
    QString quoted = text;
    // Single quotes know no escape in the shell, so each "'" closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QByteArray ProcessTools::starterScriptText(const QString& program)
{
    // exec replaces the shell, so the program runs under the pid that startDetached reported.
    return "#!/bin/sh\nexec " + shellQuote(program).toUtf8() + "\n";
}

QString ProcessTools::starterScriptPath()
{
    const QString root = Platform::tempRoot();
    return root.isEmpty() ? QString() : root + QLatin1Char('/') + s_starterScriptName;
}

bool ProcessTools::writeArgsFile(const QStringList& args, QString* error)
{
    const QString path = Configuration::argsFilePath();
    if (path.isEmpty()) {
        QString reason;
        // Asked again only for its reason, since argsFilePath returns just an empty path.
        Platform::tempRoot(&reason);
        setError(error, QStringLiteral("no private temporary folder for the argument file: %1").arg(reason));
        return false;
    }
    // Collected in full before writing, so a refused argument leaves no partial file. The list a,
    // b becomes "a\nb\n".
    QByteArray content;
    for (const QString& arg : args) {
        if (arg.contains(QLatin1Char('\n')) || arg.contains(QLatin1Char('\r')) || arg.contains(QChar(0))) {
            setError(error, QStringLiteral("argument '%1' holds a line end").arg(arg));
            return false;
        }
        content += arg.toUtf8() + '\n';
    }
    return FreshFile::write(path, content, 0600, error);
}

QString ProcessTools::writeStarterScript(const QString& appPath, const QString& name, QString* error)
{
    // Looked up first, so no script is written for a bundle without a program.
    const QString program = BundleOpener::executablePath(appPath, error);
    if (program.isEmpty())
        return QString();
    QString reason;
    const QString root = Platform::tempRoot(&reason);
    if (root.isEmpty()) {
        setError(error, QStringLiteral("no private temporary folder for the starter script: %1").arg(reason));
        return QString();
    }
    const QString path = root + QLatin1Char('/') + name;
    // Mode 0700 because the script is started directly and needs the execute bit.
    if (!FreshFile::write(path, starterScriptText(program), 0700, error))
        return QString();
    return path;
}

void ProcessTools::removeHandOverFiles()
{
    // Left behind, the argument file would make the next start without
    // arguments (the way the client starts the updater) run as step two.
    for (const QString& path : {Configuration::argsFilePath(), starterScriptPath()}) {
        if (!path.isEmpty() && !QFileInfo(path).isDir())
            QFile::remove(path);
    }
}

bool ProcessTools::startClientUpdater(const QString& dir, const QStringList& args, QString* error)
{
    qDebug() << "startClientUpdater" << dir << args;
    // A local text, so that the log has the reason even when the caller passes no error pointer.
    QString reason;
    if (!writeArgsFile(args, &reason)) {
        qDebug() << "Failed to write the argument file for the second update step:" << reason;
        removeHandOverFiles();
        setError(error, reason);
        return false;
    }
    const QString script = writeStarterScript(dir + QStringLiteral("/SharedSupport/update.app"), s_starterScriptName, &reason);
    if (script.isEmpty()) {
        qDebug() << "Failed to write temp update starter for second update step:" << reason;
        removeHandOverFiles();
        setError(error, reason);
        return false;
    }
    qDebug() << "starting" << script;
    QProcess process;
    process.setProgram(script);
    // Set explicitly, so the next program does not inherit this process's working directory; the
    // null device likewise replaces its standard input.
    process.setWorkingDirectory(QFileInfo(script).absolutePath());
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    // Success means that the script was started, not that the program behind its exec is running.
    if (!process.startDetached(&pid)) {
        reason = QStringLiteral("cannot start %1: %2").arg(script, process.errorString());
        qDebug() << reason;
        removeHandOverFiles();
        setError(error, reason);
        return false;
    }
    qDebug() << "started second update step, pid" << pid;
    return true;
}

bool ProcessTools::startQm7Client(const QString& dir, QString* error)
{
    qDebug() << "startQm7Client" << dir;
    QString contents = dir;
    if (!contents.endsWith(QLatin1Char('/')))
        contents += QLatin1Char('/');
    // Two levels up from "/P/X.app/Contents/" is "/P/", where the client bundle is expected.
    // cleanPath works on the text alone and does not resolve links.
    const QString bundle = QDir::cleanPath(contents + QStringLiteral("../../") + kClientBundleName);
    qDebug() << "starting" << bundle;
    QString reason;
    if (!BundleOpener::open(bundle, &reason)) {
        qDebug() << "Failed to start the client:" << reason;
        setError(error, reason);
        return false;
    }
    return true;
}
