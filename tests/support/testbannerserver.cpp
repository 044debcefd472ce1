/*
 * Answers UDP datagrams on loopback with the replies the test has set, and records what came in.
 * The constructor binds two sockets and publishes the first one's port through the environment; a
 * datagram then reaches onReadyRead, which stores it before it sends the replies in list order.
 */
#include "support/testbannerserver.h"

#include <QHostAddress>
#include <QUdpSocket>

namespace testsupport {

TestBannerServer::TestBannerServer()
    : m_socket(new QUdpSocket(this))
    , m_other(new QUdpSocket(this))
{
    m_socket->bind(QHostAddress(QHostAddress::LocalHost), 0);
    m_other->bind(QHostAddress(QHostAddress::LocalHost), 0);
    connect(m_socket, &QUdpSocket::readyRead, this, &TestBannerServer::onReadyRead);
    // Port 0 lets the system pick a free port, so port() is only meaningful after bind.
    m_env.set("QM7_BANNER_HOST", QStringLiteral("127.0.0.1"));
    m_env.set("QM7_BANNER_PORT", QString::number(port()));
}

TestBannerServer::~TestBannerServer() = default;

quint16 TestBannerServer::port() const
{
    return m_socket->localPort();
}

void TestBannerServer::onReadyRead()
{
    // One readyRead can stand for several datagrams, so the loop drains them.
    while (m_socket->hasPendingDatagrams()) {
        QByteArray data(int(m_socket->pendingDatagramSize()), '\0');
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 n = m_socket->readDatagram(data.data(), data.size(), &sender, &senderPort);
        if (n < 0)
            return;
        data.truncate(int(n));
        m_requests.append(data);
        for (const Reply& reply : qAsConst(replies))
            (reply.fromOtherPort ? m_other : m_socket)->writeDatagram(reply.data, sender, senderPort);
    }
}

}  // namespace testsupport
