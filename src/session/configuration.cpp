/*
 * Works out what this start of the updater should install and where it may work.
 * parseCommandLineOptions takes the arguments, or those left in a file, and lets getUpdateChannel
 * set channel, base URL and perhaps a version before the arguments are applied. If the version
 * number is still 0 when defaults are applied, an UpdateChecker is asked and on_updateAvailable
 * completes the configuration later. A version number other than 0 is never replaced by
 * setVersionNumber, so the order of these steps decides which source wins. initalizeStart
 * separately settles the temporary and installation folders.
 */
#include "configuration.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>

#include <sys/stat.h>

#include "platform.h"
#include "updatechecker.h"

// Shared by all instances and empty until getUpdateChannel has run, so getUpdateBaseUrl is useful
// only after parseCommandLineOptions.
QString Configuration::s_updateBaseUrl;

namespace {
const int kDefaultStreams = 6;
const int kTempDirCandidates = 1000;

const QString kClientUpdateFlag = QStringLiteral("--clientupdate");
const QString kNoUserFlag = QStringLiteral("--nouser");

QWidget* mainWindowWidget()
{
    // Under a plain QCoreApplication, or with no application object, there are no widgets to
    // search.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("MainWindow"))
            return widget;
    }
    return nullptr;
}
} // namespace

Configuration::Configuration(QObject* parent)
    : QObject(parent)
{
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList& arguments)
{
    QStringList args = arguments;
    qDebug() << "parseCommandLineOptions" << args;
    // A lone program name means no arguments were given, so those left by an earlier process are
    // used if there are any.
    if (args.size() < 2)
        args = readArgsFile();
    const int n = args.size();

    m_clientUpdate = n > 1 && args[1] == kClientUpdateFlag ? 1 : 0;
    // Has to come before the version argument is parsed: it resets m_versionNumber, and a number
    // it takes from alphaRevno must already stand when setVersionNumber is called.
    getUpdateChannel();

    bool applyDefaults = true;
    // Layout here: flag, client type, version number, version text. With fewer than four entries
    // the type and version are left to the defaults; a "#" as fifth entry means no version text.
    if (n > 1 && (args[1] == kClientUpdateFlag || args[1] == kNoUserFlag)) {
        qDebug() << "CLIENTUPDATE" << (args[1] == kClientUpdateFlag);
        if (n >= 4) {
            if (!parseTypeAndVersion(args, 2))
                return false;
            if (n >= 5 && args[4] != QLatin1String("#"))
                m_versionString = args[4];
        }
    } else if (n == 3) {
        // Without a flag, exactly a type and a version are expected. Defaults are then skipped, so
        // no server is asked even for version 0.
        if (!parseTypeAndVersion(args, 1))
            return false;
        applyDefaults = false;
    } else {
        qDebug() << "Empty cmdline params";
    }

    bool queryStarted = false;
    if (applyDefaults) {
        // Noted before getDefaultParameters runs, because an answer to the query can change
        // m_versionNumber.
        queryStarted = m_versionNumber == 0;
        getDefaultParameters();
    }
    // With no query pending the object is ready at once, and no ready() is emitted here. A caller
    // must therefore check the state after this returns true as well as listen for the signal.
    if (!queryStarted)
        m_ready = true;
    return true;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    QString path = configDir() + QStringLiteral("update.ini");
    bool exists = QFileInfo::exists(path);
    qDebug() << "Update ini check #1 in CONFIG" << path << exists;
    if (exists) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        // The user's file wins outright: the one in the installation is looked at only when the
        // first is absent, and the two are not merged.
        path = installDir() + QStringLiteral("/update.ini");
        exists = QFileInfo::exists(path);
        qDebug() << "Update ini check #2 in INSTALL" << path << exists;
        if (!exists) {
            m_channel = 0;
            m_versionNumber = 0;
            s_updateBaseUrl = Platform::defaultUpdateBaseUrl();
            qDebug() << "No update.ini found, using stable channel, URL =" << s_updateBaseUrl;
            return;
        }
        qDebug() << "Found INSTALL/update.ini";
    }

    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Channel"));
    const QString alpha = settings.value(QStringLiteral("alpha")).toString();
    bool beta = settings.value(QStringLiteral("beta")).toBool();
    // Key names can be case-sensitive in QSettings, so either spelling turns beta on.
    if (!beta)
        beta = settings.value(QStringLiteral("Beta")).toBool();

    // A non-empty alpha value is itself the base URL and outranks beta.
    if (alpha.isEmpty()) {
        m_channel = beta ? 1 : 0;
        m_versionNumber = 0;
        s_updateBaseUrl = Platform::defaultUpdateBaseUrl();
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << s_updateBaseUrl;
    } else {
        m_channel = 2;
        // A missing or non-numeric alphaRevno gives 0, which leaves the number open for the
        // command line or the server.
        m_versionNumber = settings.value(QStringLiteral("alphaRevno"), 0).toInt();
        s_updateBaseUrl = alpha.endsWith(QLatin1Char('/')) ? alpha : alpha + QLatin1Char('/');
        qDebug() << "Alpha channel detected, URL =" << s_updateBaseUrl;
    }
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_clientType;
    if (m_clientType.isEmpty())
        m_clientType = clientTypeName(m_clientUpdate);
    qDebug() << "clientType" << m_clientType;
    if (m_versionNumber == 0) {
        // Connected before the check starts, so that even an immediate answer is received. The
        // checker is a child of this object and is deleted with it.
        auto* checker = new UpdateChecker(this);
        connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
        checker->checkForUpdates();
    }
    return true;
}

bool Configuration::parseTypeAndVersion(const QStringList& args, int i)
{
    if (i >= args.size()) {
        emit fatalError(QStringLiteral("No client type specified"));
        return false;
    }
    m_clientType = args[i];
    if (i + 1 >= args.size()) {
        emit fatalError(QStringLiteral("No client version specified"));
        return false;
    }
    return setVersionNumber(args[i + 1], QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::setVersionNumber(const QString& text, const QString& errorFormat)
{
    // The first number found stays, and a later text is not even checked. With alphaRevno 512, a
    // command line version "abc" is accepted and 512 is kept.
    if (m_versionNumber != 0)
        return true;
    bool ok = false;
    m_versionNumber = text.toInt(&ok, 10);
    if (!ok) {
        emit fatalError(errorFormat.arg(text));
        return false;
    }
    return true;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    // An empty result means the query failed. The box blocks until it is closed, then the
    // application is told to quit; fatalError is not emitted on this path.
    if (versions.isEmpty()) {
        QMessageBox box(QMessageBox::Critical, QObject::tr("Error"),
                        QObject::tr("Failed to query latest client\nversion from update server."),
                        QMessageBox::Abort, mainWindowWidget());
        box.setDefaultButton(QMessageBox::NoButton);
        box.exec();
        QCoreApplication::quit();
        return;
    }
    const QPair<QString, QString> version = UpdateChecker::getChannelVersion(versions, m_channel);
    qDebug() << "Received version from remote server:" << version;
    if (version.first.isEmpty()) {
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    // On a bad number setVersionNumber has already emitted fatalError, so nothing more is reported
    // and ready() is not sent.
    if (setVersionNumber(version.first, QObject::tr("Update server returned invalid version nr (%1)"))) {
        m_versionString = version.second;
        m_ready = true;
        emit ready();
    }
}

void Configuration::loadUpdateSettings()
{
    // Same file name as in getUpdateChannel, but another group, and it is read only beside the
    // bundle.
    QSettings settings(QDir(appBundleParentDir()).absoluteFilePath(QStringLiteral("update.ini")), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("update"));
    m_proxy = settings.value(QStringLiteral("proxy")).toString();
    m_streams = settings.value(QStringLiteral("streams"), kDefaultStreams).toInt();
    // Text that is no number reads as 0, so it ends at the default of 6 just like zero or a
    // negative value.
    if (m_streams < 1)
        m_streams = kDefaultStreams;
}

bool Configuration::initalizeStart(const QString& tempDir, const QString& qm7Dir)
{
    qDebug() << "initalizeStart" << tempDir << qm7Dir;
    if (tempDir.isEmpty()) {
        if (!createTempDir())
            return false;
    } else {
        // A folder passed in is used as it is; it is neither created nor checked here.
        m_tempDir = tempDir;
    }
    // From /a/X/SharedSupport/update.app/Contents/MacOS the bundle's parent is
    // /a/X/SharedSupport/, and one more step up gives /a/X/. The ".." steps stay in the text.
    m_qm7Dir = qm7Dir.isEmpty() ? appBundleParentDir() + QStringLiteral("../") : qm7Dir;
    return true;
}

bool Configuration::createTempDir()
{
    QString reason;
    QString base = Platform::tempRoot(&reason);
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory" << reason;
        emit fatalError(QStringLiteral("Unable to get temp directory."));
        return false;
    }
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    base += QStringLiteral("quillmore_temp_");

    // Tries quillmore_temp_0 to quillmore_temp_999 and takes the first name it can create, so
    // folders left by earlier runs use up names until they are removed.
    for (int i = 0; i < kTempDirCandidates; ++i) {
        const QString candidate = base + QString::number(i);
        // mkdir fails when anything of that name exists, so a folder that
        // someone else put there is never taken over.
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0) {
            m_tempDir = candidate;
            return true;
        }
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError(QStringLiteral("Unable to create temp directory."));
    return false;
}

QString Configuration::argsFilePath()
{
    const QString root = Platform::tempRoot();
    return root.isEmpty() ? QString() : root + QStringLiteral("/qm7clientupdateargs");
}

QStringList Configuration::readArgsFile()
{
    const QString path = argsFilePath();
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QByteArray content = file.readAll();
    file.close();
    // The file serves one start only: left in place, a start that fails
    // would hand its arguments to every later start without arguments.
    if (!file.remove())
        qDebug() << "Failed to remove the argument file" << path << file.errorString();
    // Whatever follows the first NUL byte is not part of the arguments.
    const int nul = content.indexOf('\0');
    if (nul >= 0)
        content.truncate(nul);
    QStringList args = QString::fromUtf8(content).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Stands in for the program name, so the indexes match a real command line: three lines in the
    // file become args[1] to args[3]. Empty lines were dropped above, so an empty argument cannot
    // be passed this way.
    args.prepend(QString());
    return args;
}

QString Configuration::clientTypeName(int clientUpdate)
{
    return clientUpdate == 0 ? QStringLiteral("update_macosx") : QStringLiteral("client_macosx");
}

QString Configuration::appBundleParentDir()
{
    // Ends in "/" because initalizeStart appends directly to it.
    return Platform::applicationDir() + QStringLiteral("/../../../");
}

QString Configuration::installDir()
{
    QDir dir(Platform::applicationDir());
    dir.cdUp();
    dir.cdUp();
    dir.cdUp();
    // Cleaned and normally without a trailing slash, unlike appBundleParentDir, so
    // getUpdateChannel adds the separator itself.
    return QDir::cleanPath(dir.absolutePath());
}

QString Configuration::configDir()
{
    // Both results end in "/", which getUpdateChannel relies on when it appends the file name.
    QString dir = qEnvironmentVariable("QM7_CONFIG_DIR");
    if (dir.isEmpty())
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Quillmore 7/");
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

QString Configuration::getUpdateBaseUrl()
{
    return s_updateBaseUrl;
}
