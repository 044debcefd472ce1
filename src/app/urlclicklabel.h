#pragma once

#include <QLabel>
#include <QString>
#include <QUrl>

class QMouseEvent;

// A label that opens an address when it is clicked (the logo and the banner).
class UrlClickLabel : public QLabel
{
public:
    explicit UrlClickLabel(QWidget* parent = nullptr);

    void setUrl(const QString& url) { m_url = url; }
    QString url() const { return m_url; }

    // text as the address a click opens: only an http or https URL with a
    // host; anything else (the banner's link comes in an unauthenticated
    // datagram and is cached) gives an empty QUrl and opens nothing.
    static QUrl openableUrl(const QString& text);

protected:
    // Any button opens the address when it is openable.
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_url;
};
