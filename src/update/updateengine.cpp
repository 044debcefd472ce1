/*
 * Drives an update from the search for earlier sessions to the final cleanup, and fetches a banner
 * picture alongside. m_State orders the calls: initialize() leads from PRE_INIT to POST_INIT,
 * startUpdate() to RUNNING, and the task tree's signals to FINISHED or CANCELED, from where
 * resetAfterCancel() goes back to PRE_INIT. A session is a working folder named by an update.ini;
 * isSessionDir() has to accept such a folder before it is reused or cleared. The banner fetch
 * keeps its state in p_BannerReply and m_BannerData and leaves m_State alone.
 */
#include "updateengine.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include "banner.h"
#include "configuration.h"
#include "consistencycheck.h"
#include "crypt.h"
#include "maintaskspecification.h"
#include "platform.h"
#include "replacejournal.h"
#include "updateselfunziptaskspecification.h"
#include "updateinidata.h"

namespace {

constexpr int kPollIntervalMs = 1000;
constexpr quint16 kDefaultProxyPort = 3128;

// removeOldFiles() looks for these names with "_old_" in front, never for the names themselves.
const char* const kOldFileNames[] = {
    "update",          "libQtCore.so.4",  "libQtGui.so.4",   "libQtNetwork.so.4",
    "libQtSql.so.4",   "libQt5Core.so.5", "libQt5Gui.so.5",  "libQt5Network.so.5",
    "libQt5Sql.so.5",  "libqgif.so",      "libqjpeg.so",     "libqtaccessiblewidgets.so",
    "libsqlite.so",
};
// Used by removeQt4Files() for the main Frameworks folder and for those of the companion apps.
const char* const kQt4Frameworks[] = {"QtCore.framework", "QtGui.framework", "QtNetwork.framework",
                                      "QtSql.framework"};
const char* const kCompanionApps[] = {"crashpost", "pkgsetup", "update"};

// Removes everything inside dir without following links; dir itself stays.
bool emptyFolder(const QString& dir)
{
    bool ok = true;
    // Hidden and System are needed for a complete list: dangling links, for one, appear only with
    // System, and a single entry left behind would make the later rmdir fail.
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // A failure is remembered but does not stop the loop, so as much as possible is removed.
        // removeTree() calls back into this function for subfolders.
        if (!UpdateEngine::removeTree(entry.absoluteFilePath()))
            ok = false;
    }
    return ok;
}

QByteArray readCacheFile(const QString& path)
{
    if (path.isEmpty())
        return QByteArray();
    QFile file(path);
    // A missing, unreadable or empty file gives the same empty result, which getBanner() takes as
    // no cached banner.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

UpdateEngine::UpdateEngine(Configuration* config, QObject* parent)
    : QObject(parent)
    , m_State(PRE_INIT)
    , p_Config(config)
    , p_Task(nullptr)
    , p_Timer(nullptr)
    , p_Nam(nullptr)
    , p_BannerReply(nullptr)
{
    connect(p_Config, &Configuration::message, this, &UpdateEngine::message);
    p_Timer = new QTimer(this);
    connect(p_Timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    p_Nam = new QNetworkAccessManager(this);
    // Must come before applyProxy(), which reads the proxy text from these settings.
    p_Config->loadUpdateSettings();
    // A valid proxy serves the banner fetch already; an invalid one is
    // reported by initialize, when the window listens.
    applyProxy();
}

UpdateEngine::~UpdateEngine()
{
    p_Timer->stop();
    // The task tree goes before the network manager, whose replies the
    // running downloads still hold; so do roots whose deletion is scheduled.
    dropTask();
    // dropTask() only schedules a deletion and clears p_Task, but the root remains a child of this
    // object until the event loop gets to it. Searching the direct children finds such roots too,
    // and deleting one now also cancels its scheduled deletion.
    const QList<MainTaskSpecification*> roots =
        findChildren<MainTaskSpecification*>(QString(), Qt::FindDirectChildrenOnly);
    for (MainTaskSpecification* root : roots)
        delete root;
    // The network manager is the reply's parent and deletes it, so only the pointer is cleared
    // here.
    p_BannerReply = nullptr;
}

bool UpdateEngine::applyProxy()
{
    const QString& text = p_Config->m_proxy;
    if (text.isEmpty()) {
        // Set explicitly, so that an emptied setting also removes a proxy applied earlier.
        p_Nam->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return true;
    }
    // A text that parses but names no host ("proxy.example:8080" is a scheme
    // and a path) is no proxy either.
    const QUrl url(text, QUrl::TolerantMode);
    // On false the manager keeps the proxy it had.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    p_Nam->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, url.host(QUrl::FullyDecoded),
                                  quint16(url.port(kDefaultProxyPort))));
    return true;
}

// Each failing path returns with m_State still PRE_INIT, so the call can be repeated. dir and
// qm7dir carry the decision through the function: filled they name a session to continue, empty
// they ask for a new working folder.
bool UpdateEngine::initialize()
{
    QM7_CHECK(m_State == PRE_INIT);
    if (!applyProxy()) {
        emit fatalError(tr("'%1' is an invalid proxy specification").arg(p_Config->m_proxy));
        return false;
    }
    try {
        crypt_init();
    } catch (const crypt_exception& e) {
        emit fatalError(QString::fromLocal8Bit(e.what()));
        return false;
    }

    int previousVersion = 0;
    QString dir;
    QString qm7dir;
    if (UpdateIniData::get(&previousVersion, nullptr, &dir, &qm7dir)) {
        if (!isSessionDir(dir)) {
            // update.ini can be written by anyone who can write the client's
            // folder: a folder that is not one of ours is neither reused nor
            // removed.
            qDebug() << "Ignoring the session in update.ini: not a working folder of the updater" << dir;
            dir.clear();
            qm7dir.clear();
        } else {
            qDebug() << "Current version =" << previousVersion << "/ new version ="
                     << p_Config->m_versionNumber;
            // Only a session for the same version is continued. One for any other version is
            // undone and removed, along with the update.ini that named it.
            if (previousVersion == p_Config->m_versionNumber) {
                qDebug() << "Continuing previous session";
                emit message(tr("Previous update session for v. %1 found").arg(previousVersion));
            } else {
                qDebug() << "Cleaning up previous session";
                discardSession(previousVersion, dir, qm7dir);
                dir.clear();
                qm7dir.clear();
                QFile::remove(UpdateIniData::iniPath());
            }
        }
    }

    // May fill dir and qm7dir when update.ini gave no session, so it has to run before freshFolder
    // is worked out and initalizeStart() is called.
    if (p_Config->m_clientUpdate == 0)
        takeOverInterruptedSessions(&dir, &qm7dir);

    // Noted now because p_Config->m_tempDir alone does not tell later whether the folder was made
    // in this call or taken over from a session.
    const bool freshFolder = dir.isEmpty();
    if (!p_Config->initalizeStart(dir, qm7dir))
        return false;
    qDebug() << "initialize"
             << "modifying update.ini" << p_Config->m_clientUpdate;
    if (!UpdateIniData::modify(p_Config->m_versionNumber, p_Config->m_tempDir, p_Config->m_qm7Dir,
                               p_Config->m_clientType)) {
        qDebug() << "Failed to write to update.ini";
        // No session names the folder just made for it: it goes again.
        if (freshFolder)
            QDir().rmdir(p_Config->m_tempDir);
        emit error(tr("Failed to write update.ini. The updater does not seem to have the required "
                      "write permissions."));
        return false;
    }
    m_State = POST_INIT;
    return true;
}

bool UpdateEngine::startUpdate()
{
    qDebug() << "Starting update";
    QM7_CHECK(m_State == POST_INIT);
    p_Task = new MainTaskSpecification(p_Nam, p_Config, this, 1.0);
    connect(p_Task, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(p_Task, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(p_Task, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(p_Task, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(p_Task, &TaskSpecification::message, this, &UpdateEngine::message);
    // Set before execute(): the handlers ignore signals in any other state, so a task that ended
    // during execute() would otherwise go unnoticed.
    m_State = RUNNING;
    p_Timer->start(kPollIntervalMs);
    // p_Task may already be null when this returns, because a handler may have dropped the task,
    // so it is not used afterwards.
    p_Task->execute();
    return true;
}

bool UpdateEngine::isActive() const
{
    return m_State == POST_INIT || m_State == RUNNING;
}

void UpdateEngine::cancelUpdate()
{
    if (m_State != RUNNING || !p_Task)
        return;
    // Only asks the task to stop. The state changes in onTaskCanceled(), once the task reports
    // back.
    p_Task->cancel();
}

void UpdateEngine::resetAfterCancel()
{
    // Written without blanks: the failure line names the expression as it stands.
    QM7_CHECK(m_State==CANCELED);
    m_State = PRE_INIT;
    // Drops a task that is still held; after the usual way through onTaskCanceled() there is none,
    // and the call does nothing.
    dropTask();
}

void UpdateEngine::onTimer()
{
    // A tick that arrives after the task was dropped must not reach through the null pointer.
    if (m_State != RUNNING || !p_Task)
        return;
    quint64 received = 0;
    quint64 total = 0;
    quint64 delta = 0;
    bool active = false;
    p_Task->getDownloadProgress(&received, &total, &delta, &active);
    emit downloadProgress(received, total, delta, active);
}

void UpdateEngine::onTaskFinished()
{
    if (m_State != RUNNING)
        return;
    p_Timer->stop();
    // Runs while the state is still RUNNING, so isActive() stays true until the files are dealt
    // with.
    cleanup();
    m_State = FINISHED;
    emit message(tr("Update successfully finished"));
    dropTask();
    emit downloadProgress(0, 0, 0, false);
    // Emitted last, so a receiver finds the state final, the timer stopped and the task released.
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    if (m_State != RUNNING)
        return;
    p_Timer->stop();
    m_State = CANCELED;
    // A session that went on after a kill and failed before its replacement
    // took over the killed one's changes: they are undone here.
    restoreInterruptedReplacement(p_Config->m_tempDir, p_Config->m_qm7Dir);
    // The task reports failures through the same signal; its own state tells a user's cancel from
    // those, and only a cancel gets this message.
    if (p_Task && p_Task->m_state == TaskSpecification::TASK_CANCELED)
        emit message(tr("User aborted update"));
    dropTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::discardSession(int version, const QString& dir, const QString& qm7dir)
{
    // Expects a dir that has passed isSessionDir(), as both callers make sure, since everything in
    // it is removed.
    emit message(tr("Cleanup previous session (v. %1, %2) files...").arg(QString::number(version), dir));
    // Files that a killed replacement of that session left new go back first:
    // its journal goes with its folder.
    restoreInterruptedReplacement(dir, qm7dir);
    clearDirectory(dir);
    QDir parent(dir);
    if (parent.cdUp()) {
        // rmdir works by name from the parent and takes an empty folder only. If clearing left
        // something behind, the folder stays and the second message says so.
        if (parent.rmdir(QFileInfo(dir).fileName()))
            emit message(tr("Ok"));
        else
            emit message(tr("Failed to remove directory"));
    }
}

void UpdateEngine::takeOverInterruptedSessions(QString* dir, QString* qm7dir)
{
    // Step one removes the installation's update.ini before it hands over, so
    // a step two that was killed (or failed) is named only by the copy in its
    // own working folder. Left alone, its folder would stay for good, and the
    // installed files its replacement had made new would stay new, whatever
    // became of the next attempt.
    const QString root = Platform::tempRoot();
    const QString installation = QFileInfo(Configuration::appBundleParentDir() + QStringLiteral("../")).canonicalFilePath();
    if (root.isEmpty() || installation.isEmpty())
        return;
    // The session already chosen from update.ini must not be discarded by the loop. It is compared
    // in canonical form, as its path may be spelled differently.
    const QString named = dir->isEmpty() ? QString() : QFileInfo(*dir).canonicalFilePath();
    // The pattern is only a first sieve, as it also lets through names such as
    // "quillmore_temp_old"; isSessionDir() applies the strict rule to each result.
    const QStringList names = QDir(root).entryList({QStringLiteral("quillmore_temp_*")},
                                                   QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        const QString folder = root + QLatin1Char('/') + name;
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (!isSessionDir(folder) || canonical == named)
            continue;
        // A step two that still runs from it (its window still open after a
        // failure, or at work) is neither continued nor undone.
        if (Platform::isProgramRunning(UpdateSelfUnzipTaskSpecification::updaterProgramIn(folder))) {
            qDebug() << "Leaving alone the working folder of a running updater" << folder;
            continue;
        }
        int version = 0;
        QString itsDir;
        QString itsQm7Dir;
        // Only a session file that names its own folder and this
        // installation: a session of another installation is left alone.
        if (!UpdateIniData::getIn(folder + QStringLiteral("/SharedSupport/update.ini"), &version, nullptr, &itsDir,
                                  &itsQm7Dir)
            || QFileInfo(itsDir).canonicalFilePath() != canonical
            || QFileInfo(itsQm7Dir).canonicalFilePath() != installation)
            continue;
        // At most one session is continued. With two folders of the wanted version, the first in
        // name order fills *dir, and the second then fails the isEmpty() test and is discarded
        // below.
        if (dir->isEmpty() && version == p_Config->m_versionNumber) {
            qDebug() << "Continuing the interrupted session in" << folder;
            emit message(tr("Previous update session for v. %1 found").arg(version));
            *dir = itsDir;
            *qm7dir = itsQm7Dir;
            continue;
        }
        qDebug() << "Cleaning up the interrupted session in" << folder;
        discardSession(version, itsDir, itsQm7Dir);
    }
}

void UpdateEngine::restoreInterruptedReplacement(const QString& dir, const QString& qm7dir)
{
    // Checked here although restore() checks again, so that the message appears only when there is
    // a journal.
    if (dir.isEmpty() || !ReplaceJournal(dir, qm7dir).exists())
        return;
    emit message(tr("Restoring the files of an interrupted update"));
    ReplaceJournal::restore(dir, qm7dir, this);
}

void UpdateEngine::dropTask()
{
    if (!p_Task)
        return;
    // Disconnected first, because the task lives on until the event loop deletes it and its
    // signals must no longer reach this object.
    disconnect(p_Task, nullptr, this, nullptr);
    // Not a plain delete: this is called from handlers of the task's own signals, while the task
    // is still on the call stack.
    p_Task->deleteLater();
    p_Task = nullptr;
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    const QString ini = UpdateIniData::iniPath();
    // With 0 only the session file goes. The working folder stays, because step two runs from it
    // and finds the session through the copy of update.ini there.
    if (p_Config->m_clientUpdate == 0) {
        QFile::remove(ini);
        qDebug() << "Deleted local update.ini" << ini;
        emit message(tr("Removed temporary update.ini"));
        return;
    }
    qDebug() << "Removing temporary files";
    emit message(tr("Remove temporary files..."));
    QString dir;
    // The folder is read from update.ini, so this has to come before that file is removed below.
    if (UpdateIniData::get(nullptr, nullptr, &dir, nullptr)) {
        if (isSessionDir(dir))
            removeSessionDir(dir);
        else
            qDebug() << "Not removing the folder named in update.ini: not a working folder of the updater"
                     << dir;
        QFile::remove(ini);
    }
    const QString args = Configuration::argsFilePath();
    if (!args.isEmpty())
        QFile::remove(args);
    emit message(tr("Temporary files removed."));
}

bool UpdateEngine::removeSessionDir(const QString& dir)
{
    // Expects a dir that isSessionDir() has accepted. The result is false if anything could not be
    // cleared, because rmdir then finds the folder not empty.
    clearDirectory(dir);
    QDir parent(dir);
    return parent.cdUp() && parent.rmdir(QFileInfo(dir).fileName());
}

void UpdateEngine::clearDirectory(const QString& dir)
{
    // Listing a link would list its target, so a link given as dir is left alone with all it
    // points to.
    if (QFileInfo(dir).isSymLink())
        return;
    emptyFolder(dir);
}

bool UpdateEngine::removeTree(const QString& path)
{
    const QFileInfo info(path);
    // The link test comes first because exists() and isDir() follow links. A link to a folder is
    // removed as a link with its target untouched, and a dangling one, for which exists() is
    // false, is still removed.
    if (info.isSymLink() || (info.exists() && !info.isDir()))
        return QFile::remove(path);
    // A path that is already gone counts as removed.
    if (!info.exists())
        return true;
    const bool emptied = emptyFolder(path);
    // The name is taken from path, which must therefore not end in "/". rmdir is tried even after
    // a failure inside, but the result is then false.
    return QDir(info.path()).rmdir(info.fileName()) && emptied;
}

bool UpdateEngine::isSessionDir(const QString& dir)
{
    // Accepts the numbers 0 to 999 without leading zeros: "quillmore_temp_7" fits,
    // "quillmore_temp_007" and "quillmore_temp_1000" do not.
    static const QRegularExpression name(QStringLiteral("^quillmore_temp_(0|[1-9][0-9]{0,2})$"));
    const QString root = Platform::tempRoot();
    if (root.isEmpty() || dir.isEmpty())
        return false;
    // cleanPath drops a trailing "/", with which fileName() would be empty, and resolves ".." so
    // that the name tested is the real last component.
    const QFileInfo info(QDir::cleanPath(QDir::fromNativeSeparators(dir)));
    if (!info.isAbsolute() || info.isSymLink() || !info.isDir() || !name.match(info.fileName()).hasMatch())
        return false;
    // Canonical on both sides, because the temporary root may itself be reached through a link.
    // The folder must lie directly in it, not deeper.
    const QString parent = QFileInfo(info.path()).canonicalFilePath();
    return !parent.isEmpty() && parent == QFileInfo(root).canonicalFilePath();
}

void UpdateEngine::removeOldFiles(const QString& dir)
{
    const QDir folder(dir);
    for (const char* name : kOldFileNames) {
        const QString path = folder.absoluteFilePath(QStringLiteral("_old_") + QLatin1String(name));
        if (QFileInfo::exists(path))
            qDebug() << "Remove old file:" << path;
        // Tried even when exists() said no: that call follows links, so a dangling link under this
        // name would otherwise stay.
        QFile::remove(path);
    }
}

void UpdateEngine::removeQt4Files(const QString& dir)
{
    // dir must end in "/", as the names are appended to it without a separator.
    const QString frameworks = dir + QStringLiteral("../Frameworks");
    for (const char* name : kQt4Frameworks) {
        const QString path = frameworks + QLatin1Char('/') + QLatin1String(name);
        const QFileInfo info(path);
        // isDir() is false for a dangling link, so links are asked for separately. removeTree()
        // then deletes a real folder with its contents but only the link itself otherwise.
        if (info.isSymLink() || info.isDir()) {
            qDebug() << "Remove Qt4 dir:" << path;
            removeTree(path);
        }
    }
    for (const char* app : kCompanionApps) {
        const QString folder = dir + QLatin1String(app) + QStringLiteral(".app/Contents/Frameworks/");
        // QFile::remove takes a link or a plain file; a real folder under one of these names
        // stays.
        for (const char* name : kQt4Frameworks)
            QFile::remove(folder + QLatin1String(name));
    }
}

QString UpdateEngine::bannerImageCachePath()
{
    const QString root = Platform::tempRoot();
    return root.isEmpty() ? QString() : root + QStringLiteral("/quillmore_banner.jpg");
}

QString UpdateEngine::bannerLinkCachePath()
{
    const QString root = Platform::tempRoot();
    return root.isEmpty() ? QString() : root + QStringLiteral("/quillmore_banner.txt");
}

void UpdateEngine::getBanner()
{
    const QByteArray image = readCacheFile(bannerImageCachePath());
    QString link;
    // A missing file decodes to an empty array, which leads to an empty link and so to a new
    // fetch.
    QByteArray decoded = QByteArray::fromPercentEncoding(readCacheFile(bannerLinkCachePath()), '%');
    if (!decoded.isNull()) {
        // The text ends at the first zero byte: "a%2Fb%00c" gives "a/b".
        const int nul = decoded.indexOf('\0');
        if (nul >= 0)
            decoded.truncate(nul);
        link = QString::fromUtf8(decoded);
    }
    // Picture and link are useful only together, so if either is missing the banner is asked for
    // anew.
    if (!image.isEmpty() && !link.isEmpty()) {
        qDebug() << "Found temp banner" << link;
        emit bannerFound(image, link);
        return;
    }
    // A picture is already on its way and will be reported by onBannerDownloadFinished().
    if (p_BannerReply)
        return;
    auto* banner = new Banner(this);
    connect(banner, &Banner::bannerFound, this, &UpdateEngine::onBannerFound);
    banner->run();
}

void UpdateEngine::onBannerFound(const QString& imageUrl, const QString& link)
{
    qDebug() << "Found banner" << imageUrl << link;
    const QUrl url(imageUrl, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    // The address comes from the banner server's answer. Other schemes, such as file, which the
    // network manager would also open, are refused.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        qDebug() << "Banner url is invalid:" << imageUrl;
        return;
    }
    // One picture at a time: a second answer of the banner server (to the
    // resend) while the first picture is still on its way is ignored.
    if (p_BannerReply) {
        qDebug() << "Banner already being fetched, ignoring" << imageUrl;
        return;
    }
    qDebug() << "Requesting banner from" << url;
    // Kept until the picture is complete, since both go out in one bannerFound signal.
    m_BannerLink = link;
    p_BannerReply = p_Nam->get(QNetworkRequest(url));
    QM7_CHECK(p_BannerReply);
    connect(p_BannerReply, &QNetworkReply::finished, this, &UpdateEngine::onBannerDownloadFinished);
    connect(p_BannerReply, &QNetworkReply::metaDataChanged, this, &UpdateEngine::onBannermetaDataChanged);
    connect(p_BannerReply, &QNetworkReply::downloadProgress, this, &UpdateEngine::onBannerDownloadProgress);
    // The progress signal comes only every so often, and megabytes can arrive
    // in between: the reply holds at most a little more than the largest
    // picture, and each part is taken out and counted as it arrives.
    m_BannerData.clear();
    // One byte above the limit is enough to tell a picture that is too large from one that just
    // fits.
    p_BannerReply->setReadBufferSize(kMaxBannerSize + 1);
    connect(p_BannerReply, &QNetworkReply::readyRead, this, &UpdateEngine::onBannerReadyRead);
}

QNetworkReply* UpdateEngine::currentBannerReply() const
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    // sender() is null outside a signal, and a reply given up earlier no longer equals
    // p_BannerReply. Both cases give null, and the slots then do nothing.
    return reply && reply == p_BannerReply ? reply : nullptr;
}

void UpdateEngine::dropBannerReply(const char* reason, qint64 size)
{
    qDebug() << reason << size;
    QNetworkReply* reply = p_BannerReply;
    // Cleared and disconnected before abort(), because abort() makes the reply emit finished,
    // which would otherwise enter onBannerDownloadFinished() for a picture already rejected.
    p_BannerReply = nullptr;
    m_BannerData.clear();
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    // Not deleted at once, since this runs inside a slot called by the reply itself.
    reply->deleteLater();
}

void UpdateEngine::onBannermetaDataChanged()
{
    QNetworkReply* reply = currentBannerReply();
    if (!reply)
        return;
    bool known = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    // Ends an oversized fetch before its body arrives. Without a length header known stays false,
    // and the counts of arriving bytes decide instead.
    if (known && length > kMaxBannerSize)
        dropBannerReply("Banner size too large: ", length);
}

void UpdateEngine::onBannerDownloadProgress(qint64 received, qint64 /*total*/)
{
    // The announced length may be missing or wrong: what arrives counts.
    if (currentBannerReply() && received > kMaxBannerSize)
        dropBannerReply("Banner size too large: ", received);
}

void UpdateEngine::onBannerReadyRead()
{
    QNetworkReply* reply = currentBannerReply();
    if (!reply)
        return;
    // Emptying the reply's limited buffer also lets the transfer go on.
    m_BannerData += reply->readAll();
    if (m_BannerData.size() > kMaxBannerSize)
        dropBannerReply("Banner size too large: ", m_BannerData.size());
}

void UpdateEngine::onBannerDownloadFinished()
{
    QNetworkReply* reply = currentBannerReply();
    if (!reply)
        return;
    qDebug() << "Banner download finished";
    p_BannerReply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    QByteArray data;
    // Leaves m_BannerData empty on each way out, including the error return below.
    data.swap(m_BannerData);
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "Banner download failed:" << reply->errorString();
        return;
    }
    // Fetches what arrived since the last readyRead. The data held so far is within the limit, or
    // the reply would have been dropped, so at least one byte is asked for and an excess shows in
    // the next test.
    data += reply->read(kMaxBannerSize + 1 - data.size());
    if (data.size() > kMaxBannerSize) {
        qDebug() << "Banner size too large: " << data.size();
        return;
    }
    emit bannerFound(data, m_BannerLink);
}
