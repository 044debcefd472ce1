/*
 * Finds the program inside an application bundle and starts it as an independent process. Control
 * runs from open to executablePath, which asks plistExecutableName for a name, falls back to the
 * folder's own name, and checks the name before a program path is built from it. An empty path
 * tells open that there is nothing to start, and the reason is already in the caller's error text.
 */
#include "bundleopener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QXmlStreamReader>

namespace {

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// The text of the element the reader stands on; child elements are skipped.
QString readStringValue(QXmlStreamReader& xml)
{
    return xml.readElementText(QXmlStreamReader::SkipChildElements);
}

} // namespace

QString BundleOpener::plistExecutableName(const QString& infoPlistPath)
{
    QFile file(infoPlistPath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QXmlStreamReader xml(&file);
    // <plist><dict> <key>..</key><value/> ... </dict></plist>: only the keys
    // of the top dictionary count, so nested dictionaries are skipped whole.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist"))
        return QString();
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("dict"))
        return QString();
    // Links a key to the element after it: the CFBundleExecutable key sets it, a string that
    // follows is returned at once, and a value of another type ends the search with an empty
    // result.
    bool wanted = false;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("key")) {
            wanted = readStringValue(xml) == QLatin1String("CFBundleExecutable");
            continue;
        }
        if (wanted) {
            if (xml.name() == QLatin1String("string"))
                return readStringValue(xml);
            return QString();
        }
        // Without this skip the next readNextStartElement would stop at the value's own end and
        // finish the loop before later keys were read.
        xml.skipCurrentElement();
    }
    return QString();
}

QString BundleOpener::executablePath(const QString& bundlePath, QString* error)
{
    const QFileInfo bundle(bundlePath);
    if (!bundle.isDir()) {
        setError(error, QStringLiteral("no application bundle at %1").arg(bundlePath));
        return QString();
    }
    // Built from the absolute path, so the program is still found whatever working folder the new
    // process is given.
    const QString contents = bundle.absoluteFilePath() + QStringLiteral("/Contents");
    QString name = plistExecutableName(contents + QStringLiteral("/Info.plist"));
    if (name.isEmpty()) {
        // "Client.app" gives "Client"; a folder named just ".app" leaves an empty name, which is
        // refused below.
        name = bundle.fileName();
        if (name.endsWith(QLatin1String(".app")))
            name.chop(4);
    }
    // The name comes from a file of the installation, which an update writes:
    // it may name a program in Contents/MacOS and nothing else.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\0'))) {
        setError(error, QStringLiteral("invalid program name '%1' in %2").arg(name, bundlePath));
        return QString();
    }
    const QString program = contents + QStringLiteral("/MacOS/") + name;
    const QFileInfo info(program);
    if (!info.isFile()) {
        setError(error, QStringLiteral("no program %1").arg(program));
        return QString();
    }
    if (!info.isExecutable()) {
        setError(error, QStringLiteral("program %1 is not executable").arg(program));
        return QString();
    }
    return program;
}

bool BundleOpener::open(const QString& bundlePath, QString* error)
{
    const QString program = executablePath(bundlePath, error);
    if (program.isEmpty())
        return false;
    QProcess process;
    process.setProgram(program);
    process.setArguments({});
    process.setWorkingDirectory(QFileInfo(program).absolutePath());
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    // startDetached returns once the program is launched, so true says nothing about how the
    // program ends.
    if (!process.startDetached(&pid)) {
        setError(error, QStringLiteral("cannot start %1: %2").arg(program, process.errorString()));
        return false;
    }
    return true;
}
