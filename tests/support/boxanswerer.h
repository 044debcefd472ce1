#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

// Answers the message boxes that a test's code opens: each modal QMessageBox
// that shows up is recorded (title and text) and closed with the next button
// of the list; with the list used up, boxes are left open.
class BoxAnswerer : public QObject
{
public:
    explicit BoxAnswerer(QList<QMessageBox::StandardButton> answers);

    struct Seen {
        QString title;
        QString text;
    };
    const QList<Seen>& seen() const { return m_seen; }
    // Texts of every box answered so far, in order.
    QStringList texts() const;

private:
    void poll();

    QList<QMessageBox::StandardButton> m_answers;
    QList<Seen> m_seen;
    QTimer m_timer;
};
