#pragma once

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QString>

class QTimerEvent;
class QUdpSocket;

// Asks the banner server over UDP which picture to show and where a click on
// it leads. One query per object: a two-byte request, one resend after the
// reply time-out, then silence. Every failure is only a debug line.
class Banner : public QObject
{
    Q_OBJECT
public:
    explicit Banner(QObject* parent);

    // Starts the query: host lookup, then the request.
    void run();

    // Host name of the banner server; empty means the platform's setting.
    static QString s_bannerHost;
    // How long to wait for a reply before the one resend, and again before
    // giving up.
    static int s_replyTimeoutMs;

    QUdpSocket* m_socket;
    QBasicTimer m_timer;
    QHostAddress m_serverAddress;
    int m_retries;
    quint16 m_serverPort;

signals:
    void bannerFound(QString imageUrl, QString linkUrl);

public slots:
    void onResolved(QHostInfo info);
    void onReadyRead();
    void onError(QAbstractSocket::SocketError error);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void sendRequest();
    void handleDatagram(const QByteArray& data);
};
