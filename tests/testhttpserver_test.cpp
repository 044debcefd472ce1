// The loopback server that the network tests rely on must itself behave.
#include "support/testhttpserver.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::TestHttpServer;

namespace {

struct Fetched
{
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// Waits in a nested event loop until the reply finishes, for at most ten seconds, then copies
// status, body and error out while the reply still exists. A reply that carries no HTTP status
// gives 0, since toInt() of an invalid QVariant is 0.
Fetched fetch(QNetworkAccessManager& nam, const QString& url)
{
    QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(url)));
    QSignalSpy done(reply, &QNetworkReply::finished);
    EXPECT_TRUE(done.wait(10000));
    Fetched f;
    f.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    f.body = reply->readAll();
    f.error = reply->error();
    reply->deleteLater();
    return f;
}

}  // namespace

TEST(TestHttpServer, ServesFilesAnd404)
{
    TestHttpServer server(TestHttpServer::files({{"/a", "alpha"}}));
    QNetworkAccessManager nam;
    const Fetched a = fetch(nam, server.baseUrl() + "/a");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, QByteArray("alpha"));
    const Fetched b = fetch(nam, server.baseUrl() + "/b");
    EXPECT_EQ(b.status, 404);
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_EQ(server.requestCount("/a"), 1);
}

TEST(TestHttpServer, ClosedMidBodyIsAnError)
{
    TestHttpServer server([](const HttpRequest&) {
        HttpResponse r = HttpResponse::ok(QByteArray(1000, 'x'));
        // With a body of 1000 bytes, 10 falls well inside it, so the client has begun to read when
        // the connection ends.
        r.closeAfter = 10;
        return r;
    });
    QNetworkAccessManager nam;
    const Fetched f = fetch(nam, server.baseUrl() + "/x");
    EXPECT_NE(f.error, QNetworkReply::NoError);
}

TEST(TestHttpServer, StalledResponseCanBeDropped)
{
    TestHttpServer server([](const HttpRequest&) {
        HttpResponse r = HttpResponse::ok(QByteArray(1000, 'x'));
        r.stallAfter = 100;
        return r;
    });
    QNetworkAccessManager nam;
    QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(server.baseUrl() + "/x")));
    QSignalSpy progress(reply, &QNetworkReply::readyRead);
    ASSERT_TRUE(progress.wait(10000));
    QSignalSpy done(reply, &QNetworkReply::finished);
    // Here the wait has to time out: 200 ms without finished shows that the response really hangs,
    // with its request still counted as in flight.
    EXPECT_FALSE(done.wait(200));
    EXPECT_EQ(server.inFlight(), 1);
    server.dropStalled();
    // wait() looks only for a further signal, so the count is tested first, in case finished has
    // already been recorded.
    ASSERT_TRUE(done.count() > 0 || done.wait(10000));
    // Qt does not always flag a reset connection as an error; the body is
    // short either way, which is what a download must check.
    EXPECT_TRUE(reply->error() != QNetworkReply::NoError || reply->readAll().size() < 1000);
    delete reply;
}

TEST(TestHttpServer, CountsRequestsInFlight)
{
    TestHttpServer server([](const HttpRequest&) {
        HttpResponse r = HttpResponse::ok("slow");
        r.delayMs = 150;
        return r;
    });
    QNetworkAccessManager nam;
    // Declared after the manager, which is the parent of its replies, so the replies are deleted
    // first and the manager does not delete them again.
    std::vector<std::unique_ptr<QNetworkReply>> replies;
    for (int i = 0; i < 3; ++i)
        replies.emplace_back(nam.get(QNetworkRequest(QUrl(server.baseUrl() + "/" + QString::number(i)))));
    for (auto& r : replies) {
        // While one reply is waited for, the others may finish as well. A spy made after that
        // would wait in vain.
        if (!r->isFinished()) {
            QSignalSpy done(r.get(), &QNetworkReply::finished);
            ASSERT_TRUE(done.wait(10000));
        }
        EXPECT_EQ(r->readAll(), QByteArray("slow"));
    }
    // The delay of 150 ms keeps the first request open while the other two arrive, so all three
    // overlap.
    EXPECT_EQ(server.maxInFlight(), 3);
    EXPECT_EQ(server.requestCount(), 3);
}
