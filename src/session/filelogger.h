#pragma once

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>
#include <QTextStream>
#include <QtGlobal>

class QFile;

// Debug lines that come several times per downloaded file (qCDebug): with
// FileLogger::install and no log file kept they are not even formatted.
Q_DECLARE_LOGGING_CATEGORY(lcDownloads)

// The process's message handler: writes each debug, info, warning, critical
// and fatal message as one line into a log file of its own per run, but only
// when the marker "qm7_update_log" exists in the temporary folder.
class FileLogger
{
public:
    // The process's logger, created on first use (before any other thread
    // exists) for the private temporary folder, and never destroyed.
    static FileLogger* instance();
    // The handler to install with qInstallMessageHandler.
    static void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);
    // Installs messageHandler for the process's logger; while that keeps no
    // log, the debug lines of lcDownloads are turned off, as they would go
    // nowhere (and on while it keeps one).
    static void install();

    // A logger for the temporary folder tempRoot: enabled when the marker
    // exists there now (an empty tempRoot disables it); the log file is opened
    // at once when enabled.
    explicit FileLogger(const QString& tempRoot);
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // Creates the log folder when missing and opens a new log file named
    // after the current time; does nothing while logging is disabled.
    void openLogFile();
    // Writes and flushes one line under the process-wide lock; a fatal
    // message then aborts the process. Nothing happens while disabled.
    void write(QtMsgType type, const QString& text);
    // Flushes and closes the log file when one is open.
    void closeLogFile();

    bool logEnabled() const { return m_logEnabled; }
    // The open log file's path; empty when there is none.
    QString logFilePath() const;

    static const QString s_timestampFormat;
    // One log line: time stamp, level word and text, tab-bar-tab separated,
    // ending in "\n"; empty for an unknown message type.
    static QString formatLine(QtMsgType type, const QDateTime& time, const QString& text);
    // "update__" + the time as yyyy-MM-dd__HH_mm_ss + ".log".
    static QString logFileName(const QDateTime& time);

private:
    QString m_tempRoot;
    bool m_logEnabled = false;
    QFile* m_file = nullptr;
    QTextStream m_stream;
};
