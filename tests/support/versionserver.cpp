/*
 * Wraps a TestHttpServer that gives one fixed response at a single path and 404 elsewhere, and
 * publishes its URL in the environment.
 */
#include "versionserver.h"

#include <QTest>

#include "httpdownloader.h"
#include "versionsreply.h"

namespace testsupport {

VersionServer::VersionServer(const HttpResponse& response)
    : m_server(std::make_unique<TestHttpServer>([response](const HttpRequest& request) {
        // The whole path is compared, so a request with a query string gets 404.
        return request.path == "/qm7-client-2" ? response : HttpResponse::notFound();
    }))
{
    // The URL holds the port, which is known once m_server has been constructed.
    m_env.set("QM7_VERSION_SERVER_URL", url());
}

VersionServer::VersionServer()
    : VersionServer(HttpResponse::ok(standardReply()))
{
}

QString VersionServer::url() const
{
    return m_server->baseUrl() + "/qm7-client-2";
}

QByteArray VersionServer::standardReply()
{
    return versionsReply({{"stable", 5000, "5.0"}, {"beta", 5100, "5.1 beta"}, {"alpha", 5200, "5.2 alpha"}});
}

bool waitForDownloaders()
{
    return QTest::qWaitFor([] { return HTTPDownloader::liveCount() == 0; }, 10000);
}

}  // namespace testsupport
