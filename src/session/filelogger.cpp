#include "filelogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <cstdlib>

#include "platform.h"

namespace {
QLoggingCategory& downloadsCategory()
{
    static QLoggingCategory category("qm7.downloads");
    return category;
}
} // namespace

const QLoggingCategory& lcDownloads()
{
    return downloadsCategory();
}

const QString FileLogger::s_timestampFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");

namespace {
QMutex s_writeMutex;

const char* levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug";
    case QtWarningMsg:
        return "Warning";
    case QtCriticalMsg:
        return "Critical";
    case QtFatalMsg:
        return "Fatal";
    case QtInfoMsg:
        return "Info";
    }
    return nullptr;
}
} // namespace

FileLogger* FileLogger::instance()
{
    static FileLogger* const logger = new FileLogger(Platform::tempRoot());
    return logger;
}

void FileLogger::messageHandler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    instance()->write(type, text);
}

void FileLogger::install()
{
    qInstallMessageHandler(messageHandler);
    // On when a log is kept, whatever logging rules the system may set.
    downloadsCategory().setEnabled(QtDebugMsg, instance()->logEnabled());
}

FileLogger::FileLogger(const QString& tempRoot)
    : m_tempRoot(tempRoot)
    , m_logEnabled(!tempRoot.isEmpty() && QFileInfo::exists(tempRoot + QStringLiteral("/qm7_update_log")))
{
    openLogFile();
}

FileLogger::~FileLogger()
{
    closeLogFile();
    delete m_file;
}

void FileLogger::openLogFile()
{
    if (!m_logEnabled || m_file)
        return;
    const QString folder = QDir::toNativeSeparators(m_tempRoot + QStringLiteral("/quillmore_update_log/"));
    QDir dir;
    if (!dir.exists(folder))
        dir.mkdir(folder);
    m_file = new QFile(folder + logFileName(QDateTime::currentDateTime()));
    // A file that does not open gets no stream: its lines go nowhere.
    if (m_file->open(QIODevice::WriteOnly | QIODevice::Text))
        m_stream.setDevice(m_file);
}

void FileLogger::write(QtMsgType type, const QString& text)
{
    if (!m_logEnabled)
        return;
    const QString line = formatLine(type, QDateTime::currentDateTime(), text);
    if (line.isEmpty())
        return;
    {
        QMutexLocker lock(&s_writeMutex);
        // Without an open file the lines go nowhere (for a fatal message the
        // message framework's own handling then ends the process).
        if (!m_stream.device())
            return;
        m_stream << line;
        m_stream.flush();
    }
    if (type == QtFatalMsg)
        std::abort();
}

void FileLogger::closeLogFile()
{
    if (!m_file || !m_file->isOpen())
        return;
    QMutexLocker lock(&s_writeMutex);
    m_stream.flush();
    // Unbound, later lines are dropped instead of reaching a closed file.
    m_stream.setDevice(nullptr);
    m_file->close();
}

QString FileLogger::logFilePath() const
{
    return m_file ? m_file->fileName() : QString();
}

QString FileLogger::formatLine(QtMsgType type, const QDateTime& time, const QString& text)
{
    const char* word = levelWord(type);
    if (!word)
        return QString();
    return time.toString(s_timestampFormat) + QStringLiteral("\t|\t") + QLatin1String(word)
        + QStringLiteral("\t|\t") + text + QLatin1Char('\n');
}

QString FileLogger::logFileName(const QDateTime& time)
{
    QString stamp = time.toString(Qt::ISODate);
    // Local time has no zone suffix; drop one should it appear anyway.
    stamp.truncate(19);
    stamp.replace(QLatin1Char(':'), QLatin1Char('_'));
    stamp.replace(QLatin1Char('T'), QStringLiteral("__"));
    return QStringLiteral("update__") + stamp + QStringLiteral(".log");
}
