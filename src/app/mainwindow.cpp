/*
 * Drives one update session from the window: the engine and the configuration report through
 * signals, and the slots here turn them into log lines, boxes, progress and finally the start of
 * the next program or an exit code. A session begins in onStartUpdate and ends through
 * onUpdateFinished, onUpdateCanceled, a fatal error or the reboot question. Message boxes run a
 * nested event loop that lets other slots in, so the window's flags decide which calls still
 * count. m_clientUpdate separates the two steps: at 0 the new updater is started next, at 1 the
 * client.
 */
#include "mainwindow.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPixmap>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>

#include <unistd.h>

#include "configuration.h"
#include "freshfile.h"
#include "platform.h"
#include "processtools.h"
#include "rebootrequest.h"
#include "updateengine.h"

MainWindow* MainWindow::s_instance = nullptr;
QString MainWindow::s_logoLinkUrl = QStringLiteral("https://www.quillmore.com/");
// The answer to the reboot question is carried by which of the two files exists, the first for yes
// and the second for no; both are written empty.
const QString MainWindow::s_forceUpdateFileName = QStringLiteral("qm7_force_update");
const QString MainWindow::s_forceUpdateCheckFileName = QStringLiteral("qm7_force_update_check");

namespace {

// Whether the cancellation box of onUpdateCanceled is open (one for the
// whole program, so a second failure does not stack a second box).
bool s_cancelBoxOpen = false;

// Bundle names below SharedSupport, without ".app". Each is combined with each of the 11 modules
// below, so createToolFrameworkLinks looks at 4 * 11 = 44 link paths.
const char* const kToolApps[] = {"update", "pkgsetup", "crashpost", "QtWebEngineProcess"};
const char* const kQtModules[] = {"Core", "Gui", "Widgets", "Network", "PrintSupport", "Quick",
                                  "Qml", "WebChannel", "WebEngineCore", "WebEngineWidgets", "Positioning"};
const char* const kWebEngineResources[] = {"icudtl.dat", "qtwebengine_resources.pak",
                                           "qtwebengine_resources_100p.pak", "qtwebengine_resources_200p.pak"};

// Creates the link path with the text target, unless something that exists
// (following links) is there already. The outcome is not checked.
bool linkWhenMissing(const QString& path, const QString& target)
{
    // A dangling link counts as missing here; symlink then fails because the name is taken, and
    // the old link stays.
    if (QFile::exists(path))
        return false;
    ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData());
    return true;
}

} // namespace

// config is not owned and must outlive the window, which reads it in nearly every slot; runUpdater
// declares it before the window for that reason.
MainWindow::MainWindow(Configuration* config)
    : QWidget(nullptr)
    , m_config(config)
{
    s_instance = this;
    m_engine = new UpdateEngine(config, this);
    connect(m_engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(m_engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_engine, &UpdateEngine::updateProgress, this, &MainWindow::onProgressUpdate);
    connect(m_engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_engine, &UpdateEngine::bannerFound, this, &MainWindow::onBannerFound);
    // Install commands ask for a reboot from pool threads; the request
    // arrives here queued, on the UI thread.
    connect(RebootRequest::instance(), &RebootRequest::rebootWithConfirmation, this,
            &MainWindow::onRebootWithConfirmation);

    // Registers the compiled-in resources by hand, which Qt needs when they are linked from a
    // static library. It comes before setupUi, so resource paths used while the form is built can
    // be resolved.
    Q_INIT_RESOURCE(mainwindow);
    setupUi(this);
    // Queued, so that the slot runs after the click has been handled and sees the log pane's
    // visibility as the click left it.
    connect(detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed, Qt::QueuedConnection);
    quillmoreLabel->setUrl(s_logoLinkUrl);
    // The hidden pane still collects lines, so messages from before the first look at it are not
    // lost.
    outputTextEdit->hide();

    connect(m_config, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);
    connect(m_config, &Configuration::ready, this, &MainWindow::onStartUpdate);

    // Comes last, because onBannerFound works on the banner widget that setupUi creates and needs
    // the connection made above.
    m_engine->getBanner();
}

MainWindow::~MainWindow()
{
    // Cleared only if it still points here, so the end of an older window does not wipe the
    // pointer to a newer one.
    if (s_instance == this)
        s_instance = nullptr;
}

// An empty result means that there is no usable private folder. Callers must test for it before
// they touch a file.
QString MainWindow::privateFilePath(const QString& name)
{
    const QString root = Platform::tempRoot();
    return root.isEmpty() ? QString() : root + QLatin1Char('/') + name;
}

// Joins up to three blocks: the target version (left out when the string is empty), the channel
// and the step. Channel 1 with m_clientUpdate 0, for example, gives the Beta sentence followed by
// "Step one".
QString MainWindow::versionLabelText() const
{
    QString text;
    if (!m_config->m_versionString.isEmpty()) {
        text += QStringLiteral("<div style=\"font-weight:bold;font-size:14px\">")
                + tr("Update to Quillmore %1").arg(m_config->m_versionString.toHtmlEscaped())
                + QStringLiteral("</div>");
    }
    QString channel;
    switch (m_config->m_channel) {
    case 0: channel = tr("Stable"); break;
    case 1: channel = tr("Beta"); break;
    case 2: channel = tr("Alpha"); break;
    // A number outside 0 to 2 leaves the name empty; the sentence is still shown, just without a
    // name.
    default: break;
    }
    text += QStringLiteral("<div style=\"margin-top:4px\">")
            + tr("You are currently on <strong>%1 channel</strong>.").arg(channel.toHtmlEscaped())
            + QStringLiteral("</div>");
    text += QStringLiteral("<div style=\"margin-top:4px;font-style:italic\">")
            + (m_config->m_clientUpdate == 0 ? tr("Step one: Updating updater") : tr("Step two: Updating Quillmore client"))
            + QStringLiteral("</div>");
    return text;
}

void MainWindow::updateVersionLabel()
{
    versionLabel->setText(versionLabelText());
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << m_config->m_clientUpdate;
    if (m_config->m_clientUpdate != 0)
        return;
    // Both names are tried, as either answer may have left its file; removing one that does not
    // exist merely returns false.
    for (const QString& name : {s_forceUpdateFileName, s_forceUpdateCheckFileName}) {
        const QString path = privateFilePath(name);
        if (!path.isEmpty())
            QFile::remove(path);
    }
}

void MainWindow::write_force_update_file(const QString& name)
{
    const QString path = privateFilePath(name);
    // Preset for the case of an empty path, where the || skips the write and nothing else would
    // supply a reason. The reason goes to the diagnostic log only; the log pane gets the short
    // text.
    QString reason = QStringLiteral("no private temporary folder");
    if (path.isEmpty() || !FreshFile::write(path, QByteArray(), 0600, &reason)) {
        const QString text = QStringLiteral("Failed to store force update notice");
        onAppendText(text);
        qDebug() << text << reason;
    }
}

// While the box is open, timers and queued signals still reach this window. A flag that another
// slot must see has to be set before this call.
void MainWindow::showCritical(const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
    box.setDefaultButton(QMessageBox::NoButton);
    box.exec();
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    // Set before the question opens: if the session finishes while the box is up, onUpdateFinished
    // sees the flag and starts no next program.
    m_rebootRequested = true;
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("Confirm reboot"),
        tr("<p>A computer restart is required to proceed with the client update. If you do not reboot now, "
           "the Quillmore update will be cancelled.</p><p>Do you want to reboot now?</p>"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        write_force_update_file(s_forceUpdateFileName);
        QApplication::beep();
    } else {
        write_force_update_file(s_forceUpdateCheckFileName);
    }
    // Both answers end the event loop with exit code 0; only the notice file tells them apart.
    // runUpdater then ends install commands that still run.
    QCoreApplication::quit();
}

// Ends the run with code 1 once the box is closed. While the command line is being parsed no event
// loop runs yet and exit has no effect; if parsing fails, runUpdater returns 1 itself.
void MainWindow::onFatalConfigError(QString text)
{
    text = shownText(text);
    outputTextEdit->append(text);
    showCritical(QObject::tr("Error"), text);
    QCoreApplication::exit(s_fatalConfigExitCode);
}

void MainWindow::onFatalError(QString text)
{
    text = shownText(text);
    outputTextEdit->append(text);
    showCritical(QObject::tr("Error"), text);
    // Must follow the box: after exit a newly opened nested loop returns at once, so the box would
    // not wait for the user.
    QCoreApplication::exit(s_fatalErrorExitCode);
}

QString MainWindow::shownText(const QString& text) const
{
    // The installation folder is the updater's own folder and "/../../../../"
    // (or what update.ini named); the paths built on it are used as they
    // stand, but the user reads it cleaned, with the separator after it.
    QString raw = m_config->m_qm7Dir;
    // Without its trailing separators the folder is also found where a message names it with no
    // "/" behind it.
    while (raw.endsWith(QLatin1Char('/')))
        raw.chop(1);
    // An empty folder, or one made only of slashes, ends up empty here; as a pattern it would
    // match everywhere in the text.
    if (raw.isEmpty() || !text.contains(raw))
        return text;
    // With raw "/A/B/C/../.." clean is "/A". The text "no /A/B/C/../..//x" matches with "//"
    // captured, so it is shown as "no /A/x".
    const QString clean = QDir::cleanPath(raw);
    // Escaped because the dots in the folder would otherwise match any character. The group takes
    // all slashes behind it, so that they can be reduced to one.
    const QRegularExpression pattern(QRegularExpression::escape(raw) + QStringLiteral("(/*)"));
    QString shown;
    int from = 0;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        shown += text.mid(from, match.capturedStart() - from) + clean;
        if (match.capturedLength(1) > 0)
            shown += QLatin1Char('/');
        from = match.capturedEnd();
    }
    return shown + text.mid(from);
}

// Unlike the two fatal slots this one leaves the event loop running; a cancellation, if one
// follows, arrives separately at onUpdateCanceled.
void MainWindow::onError(QString text)
{
    text = shownText(text);
    qDebug().noquote() << "Error:" << text;
    outputTextEdit->append(text);
    showCritical(QObject::tr("Error"), text);
}

// Called by the two-second timer in runUpdater and by the configuration's ready signal, in either
// order. If the timer comes first, m_ready is still false and it returns; ready then starts the
// session. If both come when all is ready, the second call stops at m_started.
void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << m_updateDone << m_started;
    // m_started is never reset, not even by onUpdateCanceled, so a run holds at most one session.
    if (m_updateDone || m_started)
        return;
    if (m_engine->isActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_config->m_ready) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    // A box that initialize opens runs the event loop, and the other caller
    // of this slot (the start timer or ready) may come in meanwhile.
    if (m_preparing) {
        qDebug() << "Session being prepared";
        return;
    }
    if (m_preparationFailed)
        return;
    m_preparing = true;
    const bool prepared = m_engine->initialize();
    m_preparing = false;
    if (!prepared) {
        // The engine or the configuration has said why, in the log pane and
        // a box; nothing more runs in this run, and closing the window ends
        // it with the fatal exit code.
        qDebug() << "Preparing the session failed";
        m_preparationFailed = true;
        return;
    }
    qDebug() << "Update engine initialized";
    // Set before startUpdate, so a call to this slot that comes in from within it returns at the
    // top.
    m_started = true;
    m_engine->startUpdate();
}

void MainWindow::onAppendText(QString text)
{
    text = shownText(text);
    // The log pane's lines go to the diagnostic log as well, so a logged run
    // can be followed without the window.
    qDebug().noquote() << "Log pane:" << text;
    outputTextEdit->append(text);
}

void MainWindow::onProgressUpdate(qreal progress)
{
    // 0.4567 becomes 456.7 and shows as 456, and 1.0005 still shows as 1000, while 1.002 gives
    // 1002 and is ignored. The range test is negated because comparisons with NaN are false, which
    // sends NaN to the return.
    const double value = progress * 1000.0;
    // The bar takes the value truncated toward zero when that lies in 0 to
    // 1000; values past the range (the chain's weights pass 1.0 near the
    // end) and NaN leave the bar as it is.
    if (!(value > -1.0 && value < 1001.0))
        return;
    totalProgressBar->setValue(int(value));
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    m_updateDone = true;
    // The reboot question quits the run by itself, so no next program may be started here.
    if (m_rebootRequested)
        return;
    if (m_config->m_clientUpdate == 0) {
        // The timer starts the hand-over from the event loop, after the engine's signal has
        // returned. That matters because the hand-over closes the window, and closeEvent asks the
        // engine whether it is still active.
        QTimer::singleShot(1000, this, &MainWindow::onStartNewUpdater);
        return;
    }
    createToolFrameworkLinks();
    QTimer::singleShot(1000, this, &MainWindow::onStartQM7Client);
}

void MainWindow::createToolFrameworkLinks()
{
    // Joined without a separator, so m_qm7Dir must end in "/".
    const QString base = m_config->m_qm7Dir + QStringLiteral("SharedSupport/");
    for (const char* app : kToolApps) {
        for (const char* module : kQtModules) {
            const QString lib = QStringLiteral("libQt5%1.dylib").arg(QLatin1String(module));
            const QString dir = base + QLatin1String(app) + QStringLiteral(".app/Contents/Frameworks");
            const QString link = dir + QLatin1Char('/') + lib;
            if (QFile::exists(link))
                continue;
            // Creates the last level only. Where the tool's bundle is absent, this and the symlink
            // fail without effect; where the folder exists, the false result does not matter.
            QDir().mkdir(dir);
            // Relative to the folder holding the link: four levels up from
            // SharedSupport/update.app/Contents/Frameworks is m_qm7Dir, so the link stays right
            // when the whole bundle is moved.
            const QString target = QStringLiteral("../../../../Frameworks/") + lib;
            ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData());
            qDebug() << "Creating tools framework symlink:" << target;
        }
    }
    linkWhenMissing(base + QStringLiteral("crashpost.app/Contents/Frameworks/libquazip.dylib"),
                    QStringLiteral("../../../../Frameworks/libquazip.dylib"));
    // MacOS lies as deep as Frameworks does, so the same four "../" lead back to m_qm7Dir.
    const QString web = base + QStringLiteral("QtWebEngineProcess.app/Contents/MacOS/");
    for (const char* resource : kWebEngineResources)
        linkWhenMissing(web + QLatin1String(resource), QStringLiteral("../../../../Resources/") + QLatin1String(resource));
    linkWhenMissing(web + QStringLiteral("qtwebengine_locales"), QStringLiteral("../../../../qtwebengine_locales"));
}

void MainWindow::reportHandOverFailure(const QString& what, const QString& reason)
{
    const QString text = what + QLatin1Char('\n') + reason;
    qDebug() << "Hand-over failed:" << text;
    // startClientUpdater has already done this when it fails, and a repeat does no harm; after a
    // failed client start this is the only call.
    ProcessTools::removeHandOverFiles();
    outputTextEdit->append(text);
    showCritical(QObject::tr("Error"), text);
    QCoreApplication::exit(s_handOverFailedExitCode);
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    // The next updater gets these four values by way of the argument file, one per line. An empty
    // version is sent as "#", so the last line is not blank.
    const QStringList args = {QStringLiteral("--clientupdate"), Configuration::clientTypeName(1),
                              QString::number(m_config->m_versionNumber),
                              m_config->m_versionString.isEmpty() ? QStringLiteral("#") : m_config->m_versionString};
    QString reason;
    if (!ProcessTools::startClientUpdater(m_config->m_tempDir, args, &reason)) {
        reportHandOverFailure(tr("The second update step could not be started."), reason);
        return;
    }
    // Goes through closeEvent, which accepts only while the engine is inactive. Closing the last
    // window then ends the event loop with code 0.
    close();
}

void MainWindow::onStartQM7Client()
{
    if (m_config->m_clientUpdate != 1)
        return;
    QString reason;
    if (!ProcessTools::startQm7Client(m_config->m_qm7Dir, &reason)) {
        reportHandOverFailure(tr("The update has finished, but the Quillmore client could not be started."), reason);
        return;
    }
    close();
}

// Reached in two ways: after the user's abort, where the run just quits, and after a failure,
// where the window stays open so that the log can be read.
void MainWindow::onUpdateCanceled()
{
    if (m_abortRequested) {
        QCoreApplication::quit();
        return;
    }
    m_updateDone = false;
    m_engine->resetAfterCancel();
    qDebug() << "Update cancelled after a failure";
    outputTextEdit->append(tr("Update cancelled"));
    totalProgressBar->setValue(0);
    // A further cancellation while the box is open still adds its log line and resets the bar.
    if (s_cancelBoxOpen)
        return;
    s_cancelBoxOpen = true;
    showCritical(tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."));
    s_cancelBoxOpen = false;
}

void MainWindow::onBannerFound(QByteArray data, QString link)
{
    qDebug() << "Banner data available";
    QPixmap pixmap;
    // Data that cannot be decoded leaves both the shown banner and the cached files as they are.
    if (!pixmap.loadFromData(data)) {
        qDebug() << "Could not load pixmap for banner. Error in data";
        return;
    }
    // Only an http or https link is opened by a click, so only such a one
    // is offered.
    const QUrl url = UrlClickLabel::openableUrl(link);
    // Shows only scheme and host, not the path. Both are escaped because a tool tip may be read as
    // rich text.
    banner->setToolTip(url.isEmpty() ? QString()
                                     : tr("Click to open \"%1://%2\"")
                                           .arg(url.scheme().toHtmlEscaped(), url.host().toHtmlEscaped()));
    // The label gets the link even if it was refused above; it applies the same test again when
    // clicked.
    banner->setUrl(link);
    banner->setPixmap(pixmap);
    qDebug() << "Banner pixmap loaded";

    const QString imagePath = UpdateEngine::bannerImageCachePath();
    const QString linkPath = UpdateEngine::bannerLinkCachePath();
    if (imagePath.isEmpty() || linkPath.isEmpty())
        return;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // What is cached is the decoded picture encoded anew as JPEG, not the received bytes. If
    // encoding fails, only the image is left out and the link is still written.
    if (pixmap.save(&buffer, "JPG"))
        FreshFile::write(imagePath, jpeg, 0600);
    // Percent-encoding keeps the file plain ASCII; ":" is stored as "%3A", for example.
    FreshFile::write(linkPath, link.toUtf8().toPercentEncoding(), 0600);
}

// Does not switch the pane itself; if the click has left it visible, it scrolls to the newest
// line.
void MainWindow::onDetailsPressed()
{
    if (outputTextEdit->isVisible())
        outputTextEdit->verticalScrollBar()->setValue(outputTextEdit->verticalScrollBar()->maximum());
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!m_engine->isActive()) {
        // Only step two cleans up. When step one closes, the shell it has just started may still
        // have to read the starter script.
        if (m_config->m_clientUpdate == 1) {
            qDebug() << "*** Deleting temp banner";
            // The starter script of step one has done its work as well.
            for (const QString& path : {UpdateEngine::bannerImageCachePath(), UpdateEngine::bannerLinkCachePath(),
                                        ProcessTools::starterScriptPath()}) {
                if (!path.isEmpty())
                    QFile::remove(path);
            }
        }
        if (m_preparationFailed) {
            // The window stays until the loop has ended: closing it would end
            // the loop as a normal end.
            qDebug() << "Closing after a failed preparation";
            event->ignore();
            QCoreApplication::exit(s_fatalErrorExitCode);
            return;
        }
        event->accept();
        return;
    }
    // While a session runs the window stays open whatever the answer is. After a yes it goes when
    // the engine reports the cancellation and onUpdateCanceled quits.
    event->ignore();
    if (m_abortRequested)
        return;
    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer == QMessageBox::Yes) {
        // Set before cancelUpdate, because the flag is how onUpdateCanceled tells an abort from a
        // failure, even if the signal comes from within that call.
        m_abortRequested = true;
        m_engine->cancelUpdate();
    }
}
