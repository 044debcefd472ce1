// The main window: header, questions and their answers, fatal exit codes,
// progress, notice and banner files, the hand-over after each step.
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QTextEdit>
#include <QTimer>
#include <QTranslator>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "configuration.h"
#include "mainwindow.h"
#include "processtools.h"
#include "support/boxanswerer.h"
#include "support/fakeinstallation.h"
#include "support/processstate.h"
#include "support/proberun.h"
#include "support/testfiles.h"
#include "support/urlrecorder.h"
#include "support/waitfor.h"
#include "updateengine.h"

using testsupport::FakeInstallation;

namespace {

// A window over a fake installation whose banner server is a closed loopback
// port, so nothing leaves the machine.
class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no window is built over a
        // broken installation.
        ASSERT_TRUE(m_install.isValid());
        m_install.environment().set("QM7_BANNER_HOST", "127.0.0.1");
        m_install.environment().set("QM7_BANNER_PORT", "9");
        m_config.m_qm7Dir = m_install.contentsDir() + "/";
    }

    // Builds the window on the first call and returns the same one afterwards. A test can
    // therefore still change m_config or the environment before the constructor runs, which
    // happens at the first mention of window().
    MainWindow& window()
    {
        if (!m_window)
            m_window = std::make_unique<MainWindow>(&m_config);
        return *m_window;
    }
    QString logText() { return window().findChild<QTextEdit*>("outputTextEdit")->toPlainText(); }
    // The bar counts in thousandths: a progress of 0.4999 reads 499 here and 1.0 reads 1000.
    int barValue() { return window().findChild<QProgressBar*>("totalProgressBar")->value(); }

    // The order of these three matters. Members are destroyed in reverse, so the window goes
    // before the configuration whose address it was given, and both go before the installation.
    FakeInstallation m_install;
    Configuration m_config;
    std::unique_ptr<MainWindow> m_window;
};

// Encodes a plain picture as PNG in memory. The banner test looks for the size of 468 by 60 again
// in the cached file, so a change here has to be made there too.
QByteArray pngBytes()
{
    QImage image(468, 60, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace

TEST_F(WindowTest, HeaderForEachStepAndChannelWithOutsideTextEscaped)
{
    // The step is 0 for the updater and 1 for the client. Channels 0, 1 and 2 have names, while 7
    // stands for a value without one.
    struct Case {
        int step;
        int channel;
        QString version;
        QString expected;
    };
    const QString stepOne = "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>";
    const QString stepTwo = "<div style=\"margin-top:4px;font-style:italic\">Step two: Updating Quillmore client</div>";
    auto channel = [](const QString& name) {
        return "<div style=\"margin-top:4px\">You are currently on <strong>" + name + " channel</strong>.</div>";
    };
    // An empty version leaves out the "Update to" line, and an unknown channel keeps its sentence
    // with an empty name. In the last case the text already holds an entity: "&amp;" becomes
    // "&amp;amp;", so the label shows the version exactly as it was given.
    const Case cases[] = {
        {0, 0, "", channel("Stable") + stepOne},
        {1, 1, "7.2", "<div style=\"font-weight:bold;font-size:14px\">Update to Quillmore 7.2</div>" + channel("Beta")
                          + stepTwo},
        {0, 2, "", channel("Alpha") + stepOne},
        {1, 7, "", channel("") + stepTwo},
        {0, 0, "<img src=x>&amp;",
         "<div style=\"font-weight:bold;font-size:14px\">Update to Quillmore &lt;img src=x&gt;&amp;amp;</div>"
             + channel("Stable") + stepOne},
    };
    // The same window serves all the cases, so each update must replace the whole label text;
    // anything left from the case before would break the comparison.
    for (const Case& c : cases) {
        m_config.m_clientUpdate = c.step;
        m_config.m_channel = c.channel;
        m_config.m_versionString = c.version;
        window().updateVersionLabel();
        EXPECT_EQ(window().findChild<QLabel*>("versionLabel")->text(), c.expected);
    }
}

TEST_F(WindowTest, FormHasItsWidgetsAndTheLogPaneFollowsDetails)
{
    // A child widget counts as visible only when its window is shown. Without this the log pane
    // would report hidden even after the click on the details button.
    window().show();
    EXPECT_EQ(window().objectName(), QString("MainWindow"));
    EXPECT_EQ(window().windowTitle(), QString("Quillmore 7 Client Update"));
    auto* logo = window().findChild<QLabel*>("quillmoreLabel");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->pixmap(Qt::ReturnByValue).size(), QSize(48, 48));
    auto* log = window().findChild<QTextEdit*>("outputTextEdit");
    EXPECT_FALSE(log->isVisible());
    auto* details = window().findChild<QAbstractButton*>("detailsButton");
    // Layouts leave hidden widgets out of their size hint. Taken while the log is closed, this
    // height must be smaller than the one with the log open.
    const int closedHeight = window().sizeHint().height();
    details->click();
    EXPECT_TRUE(log->isVisible());
    EXPECT_GT(window().sizeHint().height(), closedHeight);
    details->click();
    EXPECT_FALSE(log->isVisible());
}

TEST_F(WindowTest, CloseDuringSessionAsksOnce)
{
    window().show();
    // Setting the state by hand is enough for the window to see a session; nothing is downloaded
    // or installed behind it.
    window().engine()->m_State = UpdateEngine::POST_INIT;  // a session is prepared
    {
        BoxAnswerer answers({QMessageBox::No});
        window().close();
        EXPECT_TRUE(waitFor([&] { return answers.seen().size() == 1; }));
        EXPECT_EQ(answers.seen().value(0).title, QString("Question"));
        EXPECT_EQ(answers.texts().value(0), QString("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
        EXPECT_TRUE(window().isVisible());
    }
    {
        // Two answers are ready although one question is expected, so an unwanted second box would
        // show up as a count of 2 below.
        BoxAnswerer answers({QMessageBox::Yes, QMessageBox::Yes});
        window().close();
        EXPECT_TRUE(window().isVisible());
        window().close();  // no second question after the confirmed abort
        // A late second question gets its chance to open before the boxes are counted; without
        // this the count could be 1 merely because it was read too early.
        drainEvents();
        EXPECT_EQ(answers.seen().size(), 1);
        EXPECT_TRUE(window().isVisible());
    }
    // With no session the window closes without a question.
    window().engine()->m_State = UpdateEngine::PRE_INIT;
    // QWidget::close() returns true only when the close event was accepted, so this also shows
    // that nothing held the window back.
    EXPECT_TRUE(window().close());
}

TEST_F(WindowTest, SessionStartsOnlyWhenReadyAndOnlyOnce)
{
    // An update server that refuses every connection: the session fails.
    m_install.environment().set("QM7_UPDATE_BASE_URL", "http://127.0.0.1:9/");
    m_config.getUpdateChannel();
    m_config.m_clientType = Configuration::clientTypeName(0);
    m_config.m_versionNumber = 5;
    UpdateEngine* engine = window().engine();

    // m_ready is still unset, so this call must leave the engine in PRE_INIT.
    window().onStartUpdate();  // the version query has not answered yet
    EXPECT_EQ(engine->m_State, int(UpdateEngine::PRE_INIT));

    // The answers must be in place before the session starts, because its failure opens a box that
    // waits for a click.
    BoxAnswerer answers({QMessageBox::Ok});
    // The flag has to be set before the signal. The state is checked right after the emit with no
    // event loop in between, so the session starts inside the emit and the slot must already find
    // the flag true.
    m_config.m_ready = true;
    emit m_config.ready();
    EXPECT_EQ(engine->m_State, int(UpdateEngine::RUNNING));
    window().onStartUpdate();  // the 2000 ms tick after ready: nothing more
    EXPECT_EQ(engine->m_State, int(UpdateEngine::RUNNING));

    ASSERT_TRUE(waitFor([&] { return answers.seen().size() == 1; }, 60000));
    EXPECT_EQ(answers.texts().value(0), QString("Update cancelled. Push \"Details\" to check reasons."));
    EXPECT_EQ(engine->m_State, int(UpdateEngine::PRE_INIT));
    // The session writes lines of its own before it fails, so only the end of the log is fixed.
    EXPECT_TRUE(logText().endsWith("Update cancelled")) << logText().toStdString();
    // One session per run: a later start does nothing.
    window().onStartUpdate();
    // The state alone could not refuse this start: it was PRE_INIT before the first session too,
    // and that one ran.
    EXPECT_EQ(engine->m_State, int(UpdateEngine::PRE_INIT));
}

TEST_F(WindowTest, NoticeFilesAreRemovedOnlyInStepOne)
{
    const QString yes = m_install.tempRoot() + "/qm7_force_update";
    const QString no = m_install.tempRoot() + "/qm7_force_update_check";
    ASSERT_TRUE(writeFile(yes, ""));
    ASSERT_TRUE(writeFile(no, ""));
    // Step two comes first because it must leave both files in place; the same pair then serves
    // for the removal in step one.
    m_config.m_clientUpdate = 1;
    window().delete_force_update_files();
    EXPECT_TRUE(QFileInfo::exists(yes));
    EXPECT_TRUE(QFileInfo::exists(no));
    m_config.m_clientUpdate = 0;
    window().delete_force_update_files();
    EXPECT_FALSE(QFileInfo::exists(yes));
    EXPECT_FALSE(QFileInfo::exists(no));
}

TEST_F(WindowTest, FailedSessionIsReportedOnceAndResetsTheEngine)
{
    // The bar is moved to 500 first, so that the 0 at the end proves a reset and not an untouched
    // bar.
    window().onProgressUpdate(0.5);
    window().engine()->m_State = UpdateEngine::CANCELED;
    QString title;
    QString text;
    int boxesSeen = 0;
    // While the first box is open a second failure arrives: it resets and
    // logs again but opens no second box; then the first box is answered.
    QTimer::singleShot(50, [&] {
        // onUpdateCanceled below blocks in the event loop of its box, and this timer fires inside
        // that loop. That makes the box the active modal widget here.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // In a lambda a failed ASSERT leaves only the lambda. boxesSeen then stays 0 and the check
        // after the call fails as well.
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        text = box->text();
        window().engine()->m_State = UpdateEngine::CANCELED;
        // This call runs nested inside the first one and has to return by itself, since the first
        // box is still unanswered.
        window().onUpdateCanceled();
        boxesSeen = QApplication::activeModalWidget() == box ? 1 : 2;
        // The click ends the box's event loop and lets the outer call return. The captured locals
        // are read only after that.
        box->button(QMessageBox::Ok)->click();
    });
    window().onUpdateCanceled();
    EXPECT_EQ(boxesSeen, 1);
    EXPECT_EQ(title, QString("Update"));
    EXPECT_EQ(text, QString("Update cancelled. Push \"Details\" to check reasons."));
    EXPECT_EQ(logText(), QString("Update cancelled\nUpdate cancelled"));
    EXPECT_EQ(window().engine()->m_State, int(UpdateEngine::PRE_INIT));
    EXPECT_EQ(barValue(), 0);
}

// The installation folder is the updater's folder and "/../../../../": the
// log pane and the boxes show it cleaned.
TEST_F(WindowTest, MessagesShowTheInstallationFolderCleaned)
{
    // The result ends in a slash, so a text that adds "/Resources" holds two in a row. Cleaning
    // must join them into one, and it must also put a slash before the "b" that follows the folder
    // directly in the second case.
    const QString raw = m_install.appDir() + "/../../../../";
    const QString clean = m_install.contentsDir();
    // Set before the window is built, in the same uncleaned form that the messages below carry.
    m_config.m_qm7Dir = raw;
    struct Case {
        QString text;
        QString shown;
    };
    const Case cases[] = {
        {"Deleted file '" + raw + "/Resources/old.txt'", "Deleted file '" + clean + "/Resources/old.txt'"},
        {"Could not move '" + raw + "/a' aside to '" + raw + "b'", "Could not move '" + clean + "/a' aside to '" + clean + "/b'"},
        {"Installation: " + raw, "Installation: " + clean + "/"},
        {"No folder in here", "No folder in here"},
    };
    QStringList expected;
    // One window collects all the messages, one line each, so the log is compared as a whole after
    // the loop. That also catches extra or missing lines.
    for (const Case& c : cases) {
        window().onAppendText(c.text);
        expected << c.shown;
    }
    EXPECT_EQ(logText(), expected.join("\n"));

    BoxAnswerer answers({QMessageBox::Ok});
    window().onError("Could not delete '" + raw + "/x'");
    // The box is counted without a wait: onError must have shown it and had it answered by the
    // time it returns.
    ASSERT_EQ(answers.texts().size(), 1);
    EXPECT_EQ(answers.texts().value(0), "Could not delete '" + clean + "/x'");
    EXPECT_TRUE(logText().endsWith("\nCould not delete '" + clean + "/x'"));
    // The folder that the session uses stays as it was.
    EXPECT_EQ(m_config.m_qm7Dir, raw);
}

TEST_F(WindowTest, ProgressIsTruncatedAndOutOfRangeIgnored)
{
    // 0.4999 times 1000 is 499.9. Truncation gives 499, while rounding would give 500.
    window().onProgressUpdate(0.4999);
    EXPECT_EQ(barValue(), 499);
    // Out-of-range values must leave the bar at 499. Clamping would show 1000 here and 0 for the
    // -5.0 further down.
    window().onProgressUpdate(1.2);
    EXPECT_EQ(barValue(), 499);
    // NaN compares false with everything, so a test for "below 0 or above 1" alone would let it
    // through, and converting it to an integer is undefined.
    window().onProgressUpdate(std::nan(""));
    EXPECT_EQ(barValue(), 499);
    window().onProgressUpdate(-5.0);
    EXPECT_EQ(barValue(), 499);
    window().onProgressUpdate(1.0);
    EXPECT_EQ(barValue(), 1000);
}

TEST_F(WindowTest, BannerIsShownAndCachedInThePrivateFolder)
{
    // Bytes that do not decode as a picture must not create the cached image.
    window().onBannerFound("not a picture", "https://example.com/x");
    EXPECT_FALSE(QFileInfo::exists(UpdateEngine::bannerImageCachePath()));

    window().onBannerFound(pngBytes(), "https://ads.example.com/a path/x");
    auto* banner = window().findChild<UrlClickLabel*>("banner");
    // The tooltip names only the scheme and host, while the label's url keeps the full path.
    EXPECT_EQ(banner->toolTip(), QString("Click to open \"https://ads.example.com\""));
    EXPECT_EQ(banner->url(), QString("https://ads.example.com/a path/x"));
    EXPECT_EQ(UpdateEngine::bannerImageCachePath(), m_install.tempRoot() + "/quillmore_banner.jpg");
    const QImage cached(UpdateEngine::bannerImageCachePath());
    // Only the size is compared. The cache path ends in .jpg, and a lossy format may change the
    // pixels.
    EXPECT_EQ(cached.size(), QSize(468, 60));
    // The link is stored fully percent-encoded: "://" becomes "%3A%2F%2F" and the space becomes
    // "%20".
    EXPECT_EQ(readFile(UpdateEngine::bannerLinkCachePath()),
              QByteArray("https%3A%2F%2Fads.example.com%2Fa%20path%2Fx"));
    EXPECT_EQ(modeOf(UpdateEngine::bannerLinkCachePath()), mode_t(0600));

    // Step one keeps the cache when it closes; step two removes it together
    // with the starter script.
    ASSERT_TRUE(writeFile(m_install.tempRoot() + "/update.sh", "#!/bin/sh\n"));
    m_config.m_clientUpdate = 0;
    // The window was never shown, but Qt sends a close event to hidden widgets too, so the cleanup
    // can be tested with two close() calls on one window.
    window().close();
    EXPECT_TRUE(QFileInfo::exists(UpdateEngine::bannerLinkCachePath()));
    m_config.m_clientUpdate = 1;
    window().close();
    EXPECT_FALSE(QFileInfo::exists(UpdateEngine::bannerImageCachePath()));
    EXPECT_FALSE(QFileInfo::exists(UpdateEngine::bannerLinkCachePath()));
    EXPECT_FALSE(QFileInfo::exists(m_install.tempRoot() + "/update.sh"));
}

// The banner's link comes in an unauthenticated datagram and is cached: a
// click opens it only when it is an http or https URL with a host.
TEST_F(WindowTest, BannerLinkOpensOnlyHttpAndHttps)
{
    struct Case {
        QString link;
        bool opens;
    };
    const Case cases[] = {
        {"http://ads.example.com/x", true},
        {"https://ads.example.com/a path", true},
        {"HTTPS://ads.example.com/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://ads.example.com/x", false},
        {"smb://host/share", false},
        {"mailto:someone@example.com", false},
        {"ads.example.com/x", false},
        {"http:///no-host", false},
        {"/usr/bin/xterm", false},
    };
    // The recorder also takes the refused schemes, so a link that is opened by mistake lands in
    // its list and fails the case.
    UrlRecorder opener({"http", "https", "file", "javascript", "ftp", "smb", "mailto", ""});
    window().show();
    auto* banner = window().findChild<UrlClickLabel*>("banner");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link.toStdString());
        opener.opened.clear();
        // The same banner goes through all the cases, so a refused link that follows an accepted
        // one must also clear the earlier tooltip.
        window().onBannerFound(pngBytes(), c.link);
        QTest::mouseClick(banner, Qt::LeftButton);
        drainEvents();
        if (c.opens) {
            ASSERT_EQ(opener.opened.size(), 1);
            // Tolerant parsing encodes the space in "a path", so the expected URL is built in the
            // same way.
            EXPECT_EQ(opener.opened.at(0), QUrl(c.link, QUrl::TolerantMode));
            EXPECT_TRUE(banner->toolTip().startsWith("Click to open"));
        } else {
            EXPECT_TRUE(opener.opened.isEmpty());
            EXPECT_TRUE(banner->toolTip().isEmpty());
        }
    }
    // The logo's own link opens.
    opener.opened.clear();
    QTest::mouseClick(window().findChild<UrlClickLabel*>("quillmoreLabel"), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(opener.opened, QList<QUrl>{QUrl(MainWindow::s_logoLinkUrl)});
}

TEST_F(WindowTest, StepTwoLinksTheToolsToTheClientLibraries)
{
    const QString support = m_install.sharedSupportDir();
    ASSERT_TRUE(QDir().mkpath(support + "/crashpost.app/Contents/Frameworks"));
    ASSERT_TRUE(QDir().mkpath(support + "/QtWebEngineProcess.app/Contents/MacOS"));
    // A real file already stands where a link would go. Its content is read again at the end,
    // because linking must not replace it.
    ASSERT_TRUE(writeFile(support + "/crashpost.app/Contents/Frameworks/libQt5Gui.dylib", "a real library"));
    ASSERT_TRUE(QDir().mkpath(m_install.contentsDir() + "/Frameworks"));
    // Only this library exists in the client's folder. The other links, such as the one for
    // libquazip, point at nothing yet and are checked by their target, not by their content.
    ASSERT_TRUE(writeFile(m_install.contentsDir() + "/Frameworks/libQt5Core.dylib", "core"));
    m_config.m_clientUpdate = 1;
    window().onUpdateFinished();

    const QString updateLink = support + "/update.app/Contents/Frameworks/libQt5Core.dylib";
    EXPECT_EQ(QFileInfo(updateLink).symLinkTarget(), QFileInfo(m_install.contentsDir() + "/Frameworks/libQt5Core.dylib").absoluteFilePath());
    EXPECT_EQ(readFile(updateLink), QByteArray("core"));
    EXPECT_EQ(QFile::symLinkTarget(support + "/crashpost.app/Contents/Frameworks/libquazip.dylib"),
              QFileInfo(m_install.contentsDir() + "/Frameworks/libquazip.dylib").absoluteFilePath());
    EXPECT_EQ(readFile(support + "/crashpost.app/Contents/Frameworks/libQt5Gui.dylib"), QByteArray("a real library"));
    // QDir::Files alone leaves out links whose target is missing; QDir::System brings them in, so
    // all 11 links are counted.
    EXPECT_EQ(QDir(support + "/update.app/Contents/Frameworks").entryList(QDir::System | QDir::Files).size(), 11);
    EXPECT_TRUE(QFileInfo(support + "/QtWebEngineProcess.app/Contents/MacOS/icudtl.dat").isSymLink());
    EXPECT_TRUE(QFileInfo(support + "/QtWebEngineProcess.app/Contents/MacOS/qtwebengine_locales").isSymLink());
    // No bundle folder of pkgsetup: nothing is made for it.
    EXPECT_FALSE(QFileInfo::exists(support + "/pkgsetup.app"));
}

namespace {

struct ProbeResult
{
    // No test expects -1, so a result that was never filled in cannot pass.
    int exitCode = -1;
    QStringList out;
};

// The window through one scenario in a process of its own (windowprobe); its
// exit code is the event loop's.
ProbeResult runWindowProbe(const FakeInstallation& install, const QStringList& args)
{
    // The child starts from the real environment and is then turned to the fake folders. On Unix
    // Qt takes its temporary folder from TMPDIR, so the child's temporary files land in the fake
    // installation.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("TMPDIR", install.systemTempDir());
    env.insert("QM7_CONFIG_DIR", install.configDir());
    env.insert("QM7_BANNER_HOST", "127.0.0.1");
    env.insert("QM7_BANNER_PORT", "9");
    const ProbeRun run = runProbeProgram(QM7_WINDOWPROBE_PATH, args, env);
    // Skipping empty parts drops the piece after the last newline, so the size of the list is the
    // number of printed lines.
    return {run.exitCode, run.out.split('\n', Qt::SkipEmptyParts)};
}

}  // namespace

TEST(WindowExit, FatalPathsEndWithOneAndTwo)
{
    FakeInstallation install;
    ProbeResult config = runWindowProbe(install, {"fatal-config"});
    EXPECT_EQ(config.exitCode, 1);
    // The probe prints a box as title and text on one line. Comparing the whole list also proves
    // that there was one box and no further output.
    EXPECT_EQ(config.out, QStringList({"box: Error | bad configuration"}));
    ProbeResult engine = runWindowProbe(install, {"fatal-engine"});
    EXPECT_EQ(engine.exitCode, 2);
    EXPECT_EQ(engine.out, QStringList({"box: Error | engine broke"}));
}

TEST(WindowExit, FailedHandOverIsReportedWithItsExitCode)
{
    FakeInstallation install;
    ProbeResult result = runWindowProbe(install, {"hand-over", install.root() + "/no updater here"});
    EXPECT_EQ(result.exitCode, MainWindow::s_handOverFailedExitCode);
    // The constant is pinned to its number as well. The line above would still pass if the
    // constant and the program changed together.
    EXPECT_EQ(MainWindow::s_handOverFailedExitCode, 3);
    ASSERT_EQ(result.out.size(), 1);
    // The doubled backslash is meant: the probe prints a line break inside a box as the two
    // characters "\n", which keeps each box on one line.
    EXPECT_TRUE(result.out[0].startsWith("box: Error | The second update step could not be started.\\nno application bundle"))
        << result.out[0].toStdString();
    // Nothing of the hand-over is left to steer a later start.
    EXPECT_FALSE(QFileInfo::exists(Configuration::argsFilePath()));
    EXPECT_FALSE(QFileInfo::exists(ProcessTools::starterScriptPath()));
}

// update.ini cannot be written (a folder has its name): the start timer that
// comes while the error box is open starts nothing more, the folder made for
// the session goes again, and closing the window ends the run as fatal.
TEST(WindowExit, FailedPreparationIsReportedOnceAndClosingIsFatal)
{
    FakeInstallation install;
    // A folder under the file's name makes opening it for writing fail for any user, which removed
    // permissions would not do for root.
    ASSERT_TRUE(QDir().mkpath(install.sharedSupportDir() + "/update.ini"));
    ProbeResult result = runWindowProbe(install, {"prepare-fails", install.appDir()});
    const QString reason = "Failed to write update.ini. The updater does not seem to have the required write permissions.";
    EXPECT_EQ(result.out, QStringList({"box: Error | " + reason, "log: " + reason}))
        << result.out.join("\n").toStdString();
    EXPECT_EQ(result.exitCode, MainWindow::s_fatalErrorExitCode);
    EXPECT_EQ(MainWindow::s_fatalErrorExitCode, 2);
    EXPECT_TRUE(QDir(install.tempRoot()).entryList({"quillmore_temp_*"}, QDir::AllEntries | QDir::System).isEmpty());
}

TEST(WindowExit, RebootQuestionLeavesTheNoticeAndQuits)
{
    FakeInstallation install;
    const QString yes = install.tempRoot() + "/qm7_force_update";
    const QString no = install.tempRoot() + "/qm7_force_update_check";
    ProbeResult result = runWindowProbe(install, {"reboot-yes"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.out.value(0).startsWith("box: Confirm reboot | <p>A computer restart is required"));
    EXPECT_TRUE(QFileInfo(yes).isFile());
    // The notice is an empty file.
    EXPECT_EQ(QFileInfo(yes).size(), 0);
    EXPECT_FALSE(QFileInfo::exists(no));

    // This run uses the same installation, where the first answer's file may still lie, so only
    // the other notice is checked.
    result = runWindowProbe(install, {"reboot-no"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(QFileInfo(no).isFile());
}

// The reboot question's quit while the next install command runs: the
// program ends at once, the command and what it started with it.
TEST(WindowExit, RebootQuestionsQuitEndsTheRunningCommand)
{
    FakeInstallation install;
    const QString work = install.root() + "/work";
    ASSERT_TRUE(QDir().mkpath(work));
    // An exit status keeps only its low eight bits, so the parent sees 1010 - 3 * 256 = 242, and
    // the reboot question must follow from that.
    ASSERT_TRUE(writeFile(work + "/asks", "#!/bin/sh\nexit 1010\n"));
    // Both processes ignore TERM, so a polite request alone cannot end them. The script waits for
    // helper.pid before it writes leader.pid, so once leader.pid exists both are running with
    // their traps set. The single quotes leave $$ to the inner shell, which writes its own pid.
    ASSERT_TRUE(writeFile(work + "/stays", "#!/bin/sh\n"
                                           "sh -c 'trap \"\" TERM; echo $$ > helper.pid; while :; do sleep 0.05; done' &\n"
                                           "trap '' TERM\n"
                                           "while [ ! -s helper.pid ]; do sleep 0.01; done\n"
                                           "echo $$ > leader.pid\n"
                                           "while :; do sleep 0.05; done\n"));
    ProbeResult result = runWindowProbe(install, {"reboot-while-running", work});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.out.value(0).startsWith("box: Confirm reboot | ")) << result.out.join("\n").toStdString();
    for (const char* name : {"leader.pid", "helper.pid"}) {
        const pid_t pid = testsupport::pidIn(work + "/" + name);
        // A pid of 0 or less names no single process, so the wait below would say nothing about
        // the script.
        ASSERT_GT(pid, 0) << name;
        // The processes may vanish a moment after the probe has exited, so each gets up to 5000
        // ms.
        EXPECT_TRUE(waitFor([&] { return !testsupport::isRunning(pid); }, 5000)) << name;
    }
}

TEST(WindowTranslations, GermanFileTranslatesTheWindowAndTheErrorTitle)
{
    QTranslator translator;
    // The name is given without its suffix; QTranslator tries ".qm" by itself.
    ASSERT_TRUE(translator.load(QString(QM7_BINARY_DIR) + "/translations/update_de"));
    EXPECT_EQ(translator.translate("MainWindow", "Update cancelled"), QString("Aktualisierung abgebrochen"));
    EXPECT_EQ(translator.translate("QObject", "Error"), QString("Fehler"));

    // Installed, it reaches the form and the header.
    FakeInstallation install;
    install.environment().set("QM7_BANNER_HOST", "127.0.0.1");
    install.environment().set("QM7_BANNER_PORT", "9");
    // The translator must be installed before the window is built, because the form's texts are
    // set while it is constructed.
    QCoreApplication::installTranslator(&translator);
    {
        // The inner block ends the window before the translator is removed, and the window,
        // declared last, goes before its configuration.
        Configuration config;
        config.m_clientUpdate = 1;
        MainWindow window(&config);
        window.updateVersionLabel();
        EXPECT_EQ(window.windowTitle(), QString("Quillmore 7 Client-Aktualisierung"));
        EXPECT_TRUE(window.findChild<QLabel*>("versionLabel")->text().contains("Schritt zwei"));
    }
    // Later tests in the same process compare English texts.
    QCoreApplication::removeTranslator(&translator);
}
