#pragma once

#include <QLabel>
#include <QString>

class QMouseEvent;

// A label that opens an address when it is clicked (the logo and the banner).
class UrlClickLabel : public QLabel
{
public:
    explicit UrlClickLabel(QWidget* parent = nullptr);

    void setUrl(const QString& url) { m_url = url; }
    QString url() const { return m_url; }

protected:
    // Any button opens the address; an empty address opens nothing.
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_url;
};
