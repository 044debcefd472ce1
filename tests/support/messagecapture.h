#pragma once

#include <QString>
#include <QStringList>

#include <mutex>

// Collects the diagnostic lines (qDebug, qWarning, ...) written while it lives,
// from any thread. One at a time.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();

    QStringList lines() const;
    bool contains(const QString& text) const; // some line contains text

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);

    mutable std::mutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous;
};
