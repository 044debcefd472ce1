#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "ui_mainwindow.h"

class Configuration;
class QCloseEvent;
class UpdateEngine;

// The updater's only window: header (target version, channel, step), logo,
// clickable banner, one progress bar, a log pane behind "Details", the error,
// abort and reboot questions, and the hand-over to the next program when the
// session has finished. It owns the update engine.
class MainWindow : public QWidget, private Ui::MainWindow
{
    Q_OBJECT

public:
    // The run's exit code when the session finished but the next program
    // (the second-step updater or the client) could not be started.
    static constexpr int s_handOverFailedExitCode = 3;
    // The run's exit code after a fatal configuration error.
    static constexpr int s_fatalConfigExitCode = 1;
    // The run's exit code after a fatal engine error, and when the window is
    // closed after the session could not be prepared.
    static constexpr int s_fatalErrorExitCode = 2;

    explicit MainWindow(Configuration* config);
    ~MainWindow() override;

    // The window while it exists, else null.
    static MainWindow* s_instance;
    // Opened by a click on the logo.
    static QString s_logoLinkUrl;
    static const QString s_forceUpdateFileName;       // "qm7_force_update"
    static const QString s_forceUpdateCheckFileName;  // "qm7_force_update_check"

    // Writes the header from the configuration's current values (once, by
    // main, before the window is shown).
    void updateVersionLabel();
    // The header's rich text; the version string and the channel name are
    // escaped, so no text from outside can add markup.
    QString versionLabelText() const;
    // In step one: removes the notice files that a reboot question left for
    // the client.
    void delete_force_update_files();

    UpdateEngine* engine() const { return m_engine; }

public slots:
    void onRebootWithConfirmation();
    void onFatalConfigError(QString text);
    void onFatalError(QString text);
    void onError(QString text);
    void onStartUpdate();
    void onStartNewUpdater();
    void onStartQM7Client();
    void onAppendText(QString text);
    void onProgressUpdate(qreal progress);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onBannerFound(QByteArray data, QString link);
    void onDetailsPressed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void write_force_update_file(const QString& name);
    // A critical box over the window; returns when it has been closed.
    void showCritical(const QString& title, const QString& text);
    // The hand-over failed: the reason goes to the log pane and a box, then
    // the run ends with s_handOverFailedExitCode.
    void reportHandOverFailure(const QString& what, const QString& reason);
    // Step two: the links through which the tool applications in the client
    // bundle share its libraries and web-engine resources.
    void createToolFrameworkLinks();
    static QString privateFilePath(const QString& name);
    // text as the user sees it: the installation folder in it cleaned
    // ("/../" resolved, one separator behind it).
    QString shownText(const QString& text) const;

    Configuration* m_config;
    UpdateEngine* m_engine = nullptr;
    bool m_updateDone = false;
    bool m_abortRequested = false;
    bool m_started = false;
    bool m_rebootRequested = false;
    // initialize is running (its boxes run the event loop).
    bool m_preparing = false;
    // initialize failed: no session in this run, and closing the window ends
    // it with s_fatalErrorExitCode.
    bool m_preparationFailed = false;
};
