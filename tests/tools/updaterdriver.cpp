// Runs the updater itself (runUpdater: start-up, window, session, hand-over,
// exit code) with a scripted user in place of a person:
//
//   updaterdriver [ARGUMENTS...]        (the updater's own command line)
//
// QM7_DRIVER_APPDIR stands for the folder of the updater's executable (an
// installation's update.app/Contents/MacOS). Every message box is answered,
// with Yes where it offers Yes and else with its first button, and printed as
// "box: TITLE | TEXT" (line ends as "\n"). With QM7_DRIVER_CLOSE_ON set, the
// user closes the window once its log pane holds that text.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "platform.h"
#include "updatermain.h"

namespace {

void print(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QWidget* mainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("MainWindow"))
            return widget;
    }
    return nullptr;
}

// Starts with the application object, inside runUpdater.
void startUser()
{
    auto* user = new QTimer(QCoreApplication::instance());
    const QString closeOn = qEnvironmentVariable("QM7_DRIVER_CLOSE_ON");
    auto closed = std::make_shared<bool>(false);
    QObject::connect(user, &QTimer::timeout, [closeOn, closed] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (!box->isVisible())
                return;
            print("box: " + box->windowTitle() + " | " + QString(box->text()).replace("\n", "\\n"));
            QAbstractButton* button = box->button(QMessageBox::Yes);
            if (!button)
                button = box->buttons().value(0);
            button->click();
            return;
        }
        QWidget* window = mainWindow();
        if (closeOn.isEmpty() || *closed || !window || !window->isVisible())
            return;
        auto* log = window->findChild<QTextEdit*>("outputTextEdit");
        if (log && log->toPlainText().contains(closeOn)) {
            *closed = true;
            print("closing the window");
            // Not from inside this timer's handler: the question that closing
            // opens runs a loop of its own, in which this timer would not fire.
            QTimer::singleShot(0, window, &QWidget::close);
        }
    });
    user->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startUser)

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString appDir = qEnvironmentVariable("QM7_DRIVER_APPDIR");
    if (!appDir.isEmpty())
        Platform::setApplicationDir(appDir);
    return runUpdater(argc, argv);
}
