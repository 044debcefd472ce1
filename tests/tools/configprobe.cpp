// Runs the updater's start-up as far as a ready Configuration and prints what
// came of it: one line "ready ...", "fatal: ...", "box: ..." or "parse failed".
//
//   configprobe [--appdir DIR] [-- ARGUMENTS...]
//
// DIR stands for the folder of the updater's executable; ARGUMENTS are the
// updater's command line. Message boxes are answered at once. The exit code
// is the one the updater would end with.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

#include "configuration.h"
#include "filelogger.h"
#include "httpdownloader.h"
#include "platform.h"
#include "protobufhelper.h"
#include "updateversions.h"

namespace {

void print(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printReady(const Configuration& config)
{
    print(QStringLiteral("ready step=%1 channel=%2 type=%3 version=%4 string=%5 streams=%6 base=%7")
              .arg(config.m_clientUpdate)
              .arg(config.m_channel)
              .arg(config.m_clientType)
              .arg(config.m_versionNumber)
              .arg(config.m_versionString)
              .arg(config.m_streams)
              .arg(Configuration::getUpdateBaseUrl()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ProtobufHelper::initialize();
    registerUpdateVersionsMetaType();
    FileLogger::instance();
    qInstallMessageHandler(FileLogger::messageHandler);
    QApplication app(argc, argv);

    QStringList own = app.arguments();
    QStringList updaterArgs{own.value(0)};
    for (int i = 1; i < own.size(); ++i) {
        if (own[i] == QLatin1String("--appdir") && i + 1 < own.size()) {
            Platform::setApplicationDir(own[++i]);
        } else if (own[i] == QLatin1String("--")) {
            updaterArgs += own.mid(i + 1);
            break;
        }
    }

    Configuration config;
    config.loadUpdateSettings();
    QObject::connect(&config, &Configuration::ready, &app, [&config] {
        printReady(config);
        QCoreApplication::exit(0);
    });
    QObject::connect(&config, &Configuration::fatalError, &app, [](const QString& text) {
        print(QStringLiteral("fatal: ") + text);
        QCoreApplication::exit(1);
    });
    QTimer boxCloser;
    QObject::connect(&boxCloser, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            print(QStringLiteral("box: %1 | %2").arg(box->windowTitle(), box->text().replace('\n', QLatin1String("\\n"))));
            box->done(QMessageBox::Abort);
        }
    });
    boxCloser.start(20);

    int rc = 0;
    if (!config.parseCommandLineOptions(updaterArgs)) {
        print(QStringLiteral("parse failed"));
        rc = 1;
    } else if (config.m_ready) {
        printReady(config);
    } else {
        rc = app.exec();
    }
    // As the updater does after its event loop: the version query's thread
    // has handed over the reply but may not have ended yet, and must not run
    // into the process's exit (where a sanitizer build's leak check would
    // report its objects).
    HTTPDownloader::finishAll();
    FileLogger::instance()->closeLogFile();
    ProtobufHelper::shutdown();
    return rc;
}
