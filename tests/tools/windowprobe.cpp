// Runs the main window through one scenario as a program of its own, so that
// the event loop's exit code is the process's, as in the updater:
//
//   windowprobe SCENARIO [SESSION_DIR]
//
// fatal-config, fatal-engine: the configuration or the engine reports a fatal
// error; hand-over: step one ends and starts the updater in SESSION_DIR;
// reboot-yes, reboot-no: an install command asks for a reboot;
// prepare-fails APPDIR: the updater in APPDIR cannot write its update.ini, the
// start timer comes again while the error box is open, then the window is
// closed (the log pane is printed as "log: TEXT" first);
// reboot-while-running WORK_DIR: the install commands "asks" and "stays" in
// WORK_DIR run one after the other, the first asks for a reboot, and the
// question is answered once the second has written WORK_DIR/leader.pid; the
// program then ends as the updater does. Every message box is answered with
// its first button, and its title and text are printed as "box: TITLE | TEXT"
// (line ends as "\n").
#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QMessageBox>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>

#include "configuration.h"
#include "mainwindow.h"
#include "platform.h"
#include "prepostinstalllisttaskspecification.h"
#include "processgroup.h"
#include "rebootrequest.h"
#include "updateengine.h"

namespace {

void print(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString scenario = args.value(1);

    if (scenario == "prepare-fails")
        Platform::setApplicationDir(args.value(2));
    Configuration config;
    QList<InstallCommand> commands;
    MainWindow window(&config);
    window.show();

    QMessageBox::StandardButton rebootAnswer = scenario == "reboot-no" ? QMessageBox::No : QMessageBox::Yes;
    // prepare-fails: the first box stays open until the second start came.
    bool held = scenario == "prepare-fails";
    const QString workDir = args.value(2);
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (scenario == "reboot-while-running" && !QFile::exists(workDir + "/leader.pid"))
            return;
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || held)
            return;
        print("box: " + box->windowTitle() + " | " + QString(box->text()).replace("\n", "\\n"));
        QAbstractButton* button = box->button(rebootAnswer);
        if (!button)
            button = box->buttons().value(0);
        button->click();
    });
    answer.start(10);

    if (scenario == "fatal-config") {
        QTimer::singleShot(0, [&] { emit config.fatalError("bad configuration"); });
    } else if (scenario == "fatal-engine") {
        QTimer::singleShot(0, [&] { emit window.engine()->fatalError("engine broke"); });
    } else if (scenario == "hand-over") {
        config.m_clientUpdate = 0;
        config.m_versionNumber = 8;
        config.m_tempDir = args.value(2);
        QTimer::singleShot(0, [&] { emit window.engine()->updateFinished(); });
    } else if (scenario == "reboot-yes" || scenario == "reboot-no") {
        // As an install command asks: through the request object, queued.
        QTimer::singleShot(0, [] {
            QMetaObject::invokeMethod(RebootRequest::instance(), "rebootWithConfirmation", Qt::QueuedConnection);
        });
    } else if (scenario == "prepare-fails") {
        config.m_ready = true;
        config.m_versionNumber = 8;
        config.m_clientType = Configuration::clientTypeName(0);
        QTimer::singleShot(0, [&] {
            window.onStartUpdate();
            print("log: " + window.findChild<QTextEdit*>("outputTextEdit")->toPlainText().replace("\n", "\\n"));
            window.close();
        });
        // As main's start timer, while the box of the first start is open.
        QTimer::singleShot(200, [&] {
            held = false;
            window.onStartUpdate();
        });
    } else if (scenario == "reboot-while-running") {
        config.m_tempDir = workDir;
        for (const char* name : {"asks", "stays"}) {
            QFile file(workDir + "/" + name);
            file.open(QIODevice::ReadOnly);
            InstallCommand command(name, {}, true);
            command.hash = QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha512).toHex());
            commands.append(command);
        }
        auto* list = new PrePostInstallListTaskSpecification(&commands, &config, &window, 0.1);
        QTimer::singleShot(0, list, &TaskSpecification::execute);
    } else {
        print("unknown scenario " + scenario);
        return 99;
    }
    const int rc = app.exec();
    // As the updater ends.
    ProcessGroup::endAll();
    QThreadPool::globalInstance()->waitForDone();
    return rc;
}
