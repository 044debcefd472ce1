/*
 * A label that opens its link in the system's browser when pressed, after openableUrl has accepted
 * it.
 */
#include "urlclicklabel.h"

#include <QDebug>
#include <QDesktopServices>

UrlClickLabel::UrlClickLabel(QWidget* parent)
    : QLabel(parent)
{
}

QUrl UrlClickLabel::openableUrl(const QString& text)
{
    const QUrl url(text, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    // The host is required too, so a text with only a scheme yields the empty URL that callers
    // test for.
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QUrl();
    return url;
}

void UrlClickLabel::mousePressEvent(QMouseEvent* /*event*/)
{
    if (m_url.isEmpty())
        return;
    const QUrl url = openableUrl(m_url);
    if (url.isEmpty()) {
        qDebug() << "Not opening a link that is not http or https:" << m_url;
        return;
    }
    QDesktopServices::openUrl(url);
}
