/*
 * Asks a server over UDP for two comma-separated texts and emits them as bannerFound. Control
 * moves through the event loop: run leads to onResolved, which picks an IPv4 address and calls
 * sendRequest; then either onReadyRead accepts a reply or timerEvent resends. These steps share
 * m_serverAddress, and while it is null incoming datagrams are ignored. The object's thread must
 * run an event loop, since lookup result, reply and time-out all arrive as events.
 */
#include "banner.h"

#include <QDebug>
#include <QMetaEnum>
#include <QStringList>
#include <QTimerEvent>
#include <QUdpSocket>

#include "consistencycheck.h"
#include "platform.h"

QString Banner::s_bannerHost;
int Banner::s_replyTimeoutMs = 5000;

namespace {
constexpr int kMaxReplySize = 1024;
// The braces add no terminating zero, so sizeof gives exactly the two bytes to send.
const char kRequest[] = {0x01, 0x01};
} // namespace

Banner::Banner(QObject* parent)
    : QObject(parent)
    , m_socket(nullptr)
    , m_retries(0)
    , m_serverPort(Platform::bannerPort())
{
    qDebug() << "Creating Banner";
    m_socket = new QUdpSocket(this);
    m_socket->bind(0);
    connect(m_socket, SIGNAL(readyRead()), this, SLOT(onReadyRead()));
    connect(m_socket, SIGNAL(error(QAbstractSocket::SocketError)), this,
            SLOT(onError(QAbstractSocket::SocketError)));
}

void Banner::run()
{
    qDebug() << "Looking up banner server";
    const QString host = s_bannerHost.isEmpty() ? Platform::bannerHost() : s_bannerHost;
    // An address needs no lookup: the lookup thread would only ask for its
    // name. It is handed over queued all the same, as a lookup's result is.
    QHostAddress address;
    if (address.setAddress(host)) {
        QHostInfo info;
        info.setHostName(host);
        info.setAddresses({address});
        // A queued call by name copies its arguments into an event, which needs the type
        // registered first.
        qRegisterMetaType<QHostInfo>();
        QMetaObject::invokeMethod(this, "onResolved", Qt::QueuedConnection, Q_ARG(QHostInfo, info));
        return;
    }
    QHostInfo::lookupHost(host, this, SLOT(onResolved(QHostInfo)));
}

void Banner::onResolved(QHostInfo info)
{
    qDebug() << "Banner server lookup resolved, error =" << int(info.error());
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
        return;
    // Cleared first, so that a result without any IPv4 address leaves it null and no request goes
    // out.
    m_serverAddress.clear();
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_serverAddress = address;
            break;
        }
    }
    if (!m_serverAddress.isNull())
        sendRequest();
}

void Banner::sendRequest()
{
    qDebug() << "Sending banner request to" << m_serverAddress;
    if (m_socket->writeDatagram(kRequest, sizeof(kRequest), m_serverAddress, m_serverPort) == -1) {
        qDebug() << "Failed to write to banner server";
        // When a resend fails, the timer of the first request is still active, and it repeats
        // until stopped.
        m_timer.stop();
        return;
    }
    m_timer.start(s_replyTimeoutMs, this);
}

void Banner::timerEvent(QTimerEvent* event)
{
    qDebug() << "get banner from server timed out";
    if (event->timerId() == m_timer.timerId()) {
        // With the default of 5000 ms, the first time-out sees n = 0 and resends; the second sees
        // n = 1 and stops, about 10 seconds after the first request.
        const int n = m_retries++;
        if (n < 1)
            sendRequest();
        else
            m_timer.stop();
    }
    QObject::timerEvent(event);
}

void Banner::onReadyRead()
{
    QM7_CHECK(m_socket);
    while (m_socket->hasPendingDatagrams()) {
        char buffer[kMaxReplySize];
        QHostAddress sender;
        quint16 senderPort = 0;
        // A datagram longer than the buffer is cut to 1024 bytes and its rest is discarded.
        const qint64 n = m_socket->readDatagram(buffer, sizeof(buffer), &sender, &senderPort);
        if (n < 0) {
            qDebug() << "Received no data from banner server";
            return;
        }
        // Anyone can send a datagram to our port: only the server's own
        // address and port count, and a stray datagram keeps the time-out.
        if (m_serverAddress.isNull() || senderPort != m_serverPort
            || !sender.isEqual(m_serverAddress, QHostAddress::TolerantConversion)) {
            qDebug() << "Ignoring datagram from" << sender << senderPort;
            continue;
        }
        m_timer.stop();
        handleDatagram(QByteArray(buffer, int(n)));
    }
}

void Banner::handleDatagram(const QByteArray& data)
{
    const QString text = QString::fromLatin1(data);
    qDebug() << "Reply from banner server:" << text;
    const QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts, Qt::CaseSensitive);
    // Empty parts are kept: "a," gives two parts and passes, while "a,b,c" gives three and is
    // refused.
    if (parts.size() != 2) {
        qDebug() << "invalid response:" << text;
        return;
    }
    emit bannerFound(parts.at(0), parts.at(1));
}

void Banner::onError(QAbstractSocket::SocketError error)
{
    qDebug() << "banner had socketerror: "
             << QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
    // Only the timer leads to a resend, so stopping it ends the query.
    m_timer.stop();
}
