// The updater's run: prepares the process, builds the configuration and the
// window, schedules the session and runs the event loop.
#include "updatermain.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>

#include "configuration.h"
#include "filelogger.h"
#include "httpdownloader.h"
#include "mainwindow.h"
#include "platform.h"
#include "processgroup.h"
#include "protobufhelper.h"
#include "updateengine.h"
#include "updateversions.h"

int runUpdater(int argc, char** argv)
{
    ProtobufHelper::initialize();
    registerUpdateVersionsMetaType();
    FileLogger* logger = FileLogger::instance();
    FileLogger::install();

    QApplication app(argc, argv);
    const QString base = Configuration::appBundleParentDir();
    qDebug() << "Quillmore updater started";

    // Leftovers of older versions are looked for only inside an installation:
    // run from anywhere else, the folders derived from the program's place
    // belong to somebody else.
    if (Platform::hasUpdaterBundleLayout()) {
        UpdateEngine::removeQt4Files(base);
        for (const QString& dir : {base, base + QStringLiteral("/old"), base + QStringLiteral("/imageformats"),
                                   base + QStringLiteral("/accessible"), base + QStringLiteral("/sqldrivers")})
            UpdateEngine::removeOldFiles(dir);
        QDir().rmdir(base + QStringLiteral("/old"));
    }
    qDebug() << "Removing old files done";

    const QString locale = QLocale::system().name();
    QTranslator updaterTranslator;
    updaterTranslator.load(base + QStringLiteral("/translations/update_") + locale);
    app.installTranslator(&updaterTranslator);
    QTranslator toolkitTranslator;
    toolkitTranslator.load(base + QStringLiteral("/translations/qt_") + locale);
    app.installTranslator(&toolkitTranslator);

    Configuration config;
    MainWindow window(&config);

    int rc = 1;
    if (config.parseCommandLineOptions()) {
        QTimer::singleShot(2000, &window, SLOT(onStartUpdate()));
        window.updateVersionLabel();
        window.show();
        window.delete_force_update_files();
        rc = app.exec();
        // An install command may still run, after the reboot question's quit
        // or a fatal error: it is ended with all it started, within a short
        // grace, instead of being waited for.
        ProcessGroup::endAll();
        // The threads the run started end here, while the program's objects
        // still exist: the version query's thread, and the pool threads that
        // ran the session's jobs. Left to the process exit, they would still
        // be tearing down while the exit handlers run.
        HTTPDownloader::finishAll();
        QThreadPool::globalInstance()->waitForDone();
        logger->closeLogFile();
        ProtobufHelper::shutdown();
    } else {
        qWarning() << "Failed to parse command line options, aborting";
        rc = 1;
    }
    return rc;
}
