/*
 * Polls every 10 ms for an active modal message box and clicks the next queued answer. The timer
 * needs a running event loop, which a box opened with exec() provides itself.
 */
#include "support/boxanswerer.h"

#include <QAbstractButton>
#include <QApplication>

BoxAnswerer::BoxAnswerer(QList<QMessageBox::StandardButton> answers)
    : m_answers(std::move(answers))
{
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::poll);
    m_timer.start();
}

QStringList BoxAnswerer::texts() const
{
    QStringList result;
    for (const Seen& s : m_seen)
        result << s.text;
    return result;
}

void BoxAnswerer::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || m_answers.isEmpty())
        return;
    QAbstractButton* button = box->button(m_answers.first());
    // A box without the wanted button stays open, and the answer stays queued.
    if (!button)
        return;
    m_answers.removeFirst();
    m_seen.append({box->windowTitle(), box->text()});
    button->click();
}
