// A loopback version server for tests: serves a Versions reply at
// /qm7-client-2 and points QM7_VERSION_SERVER_URL at it while it exists.
#pragma once

#include <QByteArray>

#include <memory>

#include "fakeinstallation.h"
#include "testhttpserver.h"

namespace testsupport {

class VersionServer
{
public:
    explicit VersionServer(const HttpResponse& response);
    // Serves the channels stable 5000 "5.0", beta 5100 "5.1 beta", alpha 5200 "5.2 alpha".
    VersionServer();

    QString url() const;
    TestHttpServer& http() { return *m_server; }

    static QByteArray standardReply();

private:
    std::unique_ptr<TestHttpServer> m_server;
    ScopedEnvironment m_env;
};

// Spins the event loop until every HTTPDownloader has gone; false after 10 s.
bool waitForDownloaders();

}  // namespace testsupport
