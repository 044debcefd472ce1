/*
 * Qt's message handler is a plain function without a context argument, so a global pointer leads
 * it to the living capture object.
 */
#include "support/messagecapture.h"

#include <atomic>

namespace {

std::atomic<MessageCapture*> g_capture{nullptr};

} // namespace

MessageCapture::MessageCapture()
{
    // Set before the handler is installed, so that the first message already finds its object.
    g_capture = this;
    m_previous = qInstallMessageHandler(&MessageCapture::handler);
}

MessageCapture::~MessageCapture()
{
    // The reverse of the constructor's order: the earlier handler returns before the pointer is
    // cleared.
    qInstallMessageHandler(m_previous);
    g_capture = nullptr;
}

QStringList MessageCapture::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

bool MessageCapture::contains(const QString& text) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const QString& line : m_lines)
        if (line.contains(text))
            return true;
    return false;
}

void MessageCapture::handler(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (MessageCapture* self = g_capture.load()) {
        // Messages may come from several threads, also while a test reads the lines.
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.append(text);
    }
}
