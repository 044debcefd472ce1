// A loopback banner server for tests: a UDP socket on 127.0.0.1 that answers
// each two-byte request with a datagram, and points QM7_BANNER_HOST and
// QM7_BANNER_PORT at itself while it exists. It lives on the test thread, so
// it answers while the test turns the event loop.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include "fakeinstallation.h"

class QUdpSocket;

namespace testsupport {

class TestBannerServer : public QObject
{
public:
    TestBannerServer();
    ~TestBannerServer() override;

    quint16 port() const;

    // What each request is answered with; an empty list keeps the server silent.
    // Each reply is sent from the server's own port unless its flag says to
    // send it from a second socket on another port.
    struct Reply
    {
        QByteArray data;
        bool fromOtherPort = false;
    };
    QList<Reply> replies;

    int requestCount() const { return m_requests.size(); }
    QList<QByteArray> requests() const { return m_requests; }

private:
    void onReadyRead();

    QUdpSocket* m_socket;
    QUdpSocket* m_other;
    QList<QByteArray> m_requests;
    ScopedEnvironment m_env;
};

}  // namespace testsupport
