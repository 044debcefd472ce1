// The banner: the cache in the private temporary folder, the UDP query to a
// loopback banner server and the picture's HTTP download through the engine.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QUdpSocket>

#include <memory>

#include "banner.h"
#include "configuration.h"
#include "platform.h"
#include "support/fakeinstallation.h"
#include "support/messagecapture.h"
#include "support/testbannerserver.h"
#include "support/testhttpserver.h"
#include "support/waitfor.h"
#include "updateengine.h"

using namespace testsupport;

namespace {

const QByteArray kPicture = QByteArray("\xff\xd8\xff\xe0 picture bytes ", 18).repeated(100);

class BannerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        Banner::s_replyTimeoutMs = 5000;
    }
    void TearDown() override { Banner::s_replyTimeoutMs = 5000; }

    void makeEngine()
    {
        engine = std::make_unique<UpdateEngine>(&config, nullptr);
        found = std::make_unique<QSignalSpy>(engine.get(), &UpdateEngine::bannerFound);
    }

    // An image server with one picture at /banner.jpg.
    void serveImage(const HttpResponse& response)
    {
        http = std::make_unique<TestHttpServer>([response](const HttpRequest& request) {
            return request.path == "/banner.jpg" ? response : HttpResponse::notFound();
        });
    }
    QByteArray imageUrl() const { return (http->baseUrl() + "/banner.jpg").toUtf8(); }

    void answerWith(const QByteArray& reply, bool fromOtherPort = false)
    {
        udp.replies.append({reply, fromOtherPort});
    }

    FakeInstallation install;
    Configuration config;
    TestBannerServer udp;
    std::unique_ptr<TestHttpServer> http;
    std::unique_ptr<UpdateEngine> engine;
    std::unique_ptr<QSignalSpy> found;
};

TEST_F(BannerTest, CacheHitEmitsAtOnceWithoutQuery)
{
    struct Case { QByteArray linkFile; QString link; };
    const Case cases[] = {
        {"https%3A%2F%2Fexample.org%2Fa%20b", "https://example.org/a b"},
        {"http://x.org/%00tail", "http://x.org/"}, // the link ends at a NUL byte
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(FakeInstallation::writeFile(UpdateEngine::bannerImageCachePath(), kPicture));
        ASSERT_TRUE(FakeInstallation::writeFile(UpdateEngine::bannerLinkCachePath(), c.linkFile));
        EXPECT_TRUE(UpdateEngine::bannerImageCachePath().startsWith(Platform::tempRoot() + "/"));
        makeEngine();
        engine->getBanner();
        ASSERT_EQ(found->count(), 1);
        EXPECT_EQ(found->at(0).at(0).toByteArray(), kPicture);
        EXPECT_EQ(found->at(0).at(1).toString(), c.link);
    }
    drainEvents();
    EXPECT_EQ(udp.requestCount(), 0);
}

TEST_F(BannerTest, QueriesServerAndFetchesPicture)
{
    // A picture in the cache without a link does not count as a cache.
    ASSERT_TRUE(FakeInstallation::writeFile(UpdateEngine::bannerImageCachePath(), "old"));
    serveImage(HttpResponse::ok(kPicture));
    answerWith(imageUrl() + ",https://example.org/landing\n");
    makeEngine();
    engine->getBanner();
    EXPECT_EQ(found->count(), 0);
    ASSERT_TRUE(waitFor([&] { return found->count() == 1; }));
    EXPECT_EQ(udp.requests(), QList<QByteArray>{QByteArray("\x01\x01")});
    EXPECT_EQ(found->at(0).at(0).toByteArray(), kPicture);
    EXPECT_EQ(found->at(0).at(1).toString(), "https://example.org/landing\n");
    EXPECT_EQ(http->requestCount("/banner.jpg"), 1);
}

// A datagram from another port than the server's is not its reply: it is
// ignored, and the real reply that follows is taken.
TEST_F(BannerTest, ReplyFromAnotherPortIsIgnored)
{
    serveImage(HttpResponse::ok(kPicture));
    auto evil = std::make_unique<TestHttpServer>(TestHttpServer::files({{"/evil.jpg", "evil"}}));
    answerWith((evil->baseUrl() + "/evil.jpg,https://evil.example/").toUtf8(), true);
    answerWith(imageUrl() + ",https://example.org/");
    makeEngine();
    engine->getBanner();
    ASSERT_TRUE(waitFor([&] { return found->count() == 1; }));
    drainEvents();
    EXPECT_EQ(found->count(), 1);
    EXPECT_EQ(found->at(0).at(1).toString(), "https://example.org/");
    EXPECT_EQ(evil->requestCount(), 0);
}

// A datagram from the server's port on another address is not its reply
// either: it is ignored and the reply time-out keeps running.
TEST_F(BannerTest, ReplyFromAnotherAddressIsIgnored)
{
    QUdpSocket impostor;
    ASSERT_TRUE(impostor.bind(QHostAddress("127.0.0.2"), udp.port()));
    MessageCapture log;
    Banner banner(nullptr);
    QSignalSpy spy(&banner, &Banner::bannerFound);
    banner.run();
    ASSERT_TRUE(waitFor([&] { return udp.requestCount() == 1; }));
    ASSERT_EQ(impostor.writeDatagram("http://127.0.0.1/evil.jpg,https://evil.example/",
                                     QHostAddress::LocalHost, banner.m_socket->localPort()),
              qint64(strlen("http://127.0.0.1/evil.jpg,https://evil.example/")));
    ASSERT_TRUE(waitFor([&] { return log.contains("Ignoring datagram from"); }));
    drainEvents();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(banner.m_timer.isActive());
}

TEST_F(BannerTest, PictureSizeLimitCountsAnnouncedAndReceivedBytes)
{
    struct Case { qint64 size; qint64 declared; bool accepted; };
    const Case cases[] = {
        {270000, -1, true},
        {270001, -1, false},
        {270001, -2, false},  // no Content-Length: the bytes received count
        {600000, -2, false},
    };
    for (const Case& c : cases) {
        HttpResponse response = HttpResponse::ok(QByteArray(int(c.size), 'x'));
        response.declaredLength = c.declared;
        serveImage(response);
        udp.replies.clear();
        answerWith(imageUrl() + ",https://example.org/");
        MessageCapture log;
        makeEngine();
        engine->getBanner();
        if (c.accepted) {
            ASSERT_TRUE(waitFor([&] { return found->count() == 1; }));
            EXPECT_EQ(found->at(0).at(0).toByteArray().size(), c.size);
        } else {
            ASSERT_TRUE(waitFor([&] { return log.contains("Banner size too large"); }))
                << c.size << " " << c.declared;
            drainEvents();
            EXPECT_EQ(found->count(), 0) << c.size << " " << c.declared;
            EXPECT_EQ(engine->p_BannerReply, nullptr);
        }
    }
}

// A huge picture without Content-Length is dropped once a little more than
// the limit has arrived, not megabytes later when the next progress report
// comes.
TEST_F(BannerTest, OversizedPictureIsDroppedBeforeMuchArrives)
{
    HttpResponse response = HttpResponse::ok(QByteArray(32 * 1024 * 1024, 'x'));
    response.declaredLength = -2;
    serveImage(response);
    answerWith(imageUrl() + ",https://example.org/");
    MessageCapture log;
    makeEngine();
    engine->getBanner();
    ASSERT_TRUE(waitFor([&] { return log.contains("Banner size too large"); }));
    const QStringList lines = log.lines().filter("Banner size too large");
    ASSERT_EQ(lines.size(), 1);
    bool ok = false;
    const qint64 held = lines.at(0).section(' ', -1).toLongLong(&ok);
    ASSERT_TRUE(ok) << lines.at(0).toStdString();
    EXPECT_GT(held, UpdateEngine::kMaxBannerSize);
    EXPECT_LE(held, 2 * (UpdateEngine::kMaxBannerSize + 1));
    drainEvents();
    EXPECT_EQ(found->count(), 0);
    EXPECT_EQ(engine->p_BannerReply, nullptr);
}

TEST_F(BannerTest, BadRepliesAndFailedTransfersEmitNothing)
{
    serveImage(HttpResponse::notFound());
    struct Case { QByteArray reply; const char* logLine; };
    const Case cases[] = {
        {"a,b,c", "invalid response:"},
        {"no comma", "invalid response:"},
        {"file:///etc/passwd,https://example.org/", "Banner url is invalid:"},
        {"ftp://127.0.0.1/x.jpg,https://example.org/", "Banner url is invalid:"},
        {"", "invalid response:"},
        {imageUrl() + ",https://example.org/", "Banner download failed:"}, // 404
    };
    for (const Case& c : cases) {
        udp.replies.clear();
        answerWith(c.reply);
        MessageCapture log;
        makeEngine();
        engine->getBanner();
        ASSERT_TRUE(waitFor([&] { return log.contains(c.logLine); })) << c.reply.constData();
        drainEvents();
        EXPECT_EQ(found->count(), 0) << c.reply.constData();
    }
}

// A reply that is a single comma gives two empty texts; the empty picture
// address then fails as an address, silently.
TEST_F(BannerTest, SingleCommaGivesTwoEmptyTexts)
{
    answerWith(",");
    Banner banner(nullptr);
    QSignalSpy spy(&banner, &Banner::bannerFound);
    banner.run();
    ASSERT_TRUE(waitFor([&] { return spy.count() == 1; }));
    EXPECT_EQ(spy.at(0).at(0).toString(), QString());
    EXPECT_EQ(spy.at(0).at(1).toString(), QString());
}

TEST_F(BannerTest, LongReplyIsCutAt1024Bytes)
{
    answerWith("http://127.0.0.1/x.jpg," + QByteArray(1500, 'l'));
    Banner banner(nullptr);
    QSignalSpy spy(&banner, &Banner::bannerFound);
    banner.run();
    ASSERT_TRUE(waitFor([&] { return spy.count() == 1; }));
    EXPECT_EQ(spy.at(0).at(1).toString().size(), 1024 - int(strlen("http://127.0.0.1/x.jpg,")));
}

// A silent server gets the request and one resend, then nothing more.
TEST_F(BannerTest, SilentServerGetsOneResend)
{
    Banner::s_replyTimeoutMs = 50;
    MessageCapture log;
    Banner banner(nullptr);
    QSignalSpy spy(&banner, &Banner::bannerFound);
    banner.run();
    ASSERT_TRUE(waitFor([&] { return udp.requestCount() == 2; }));
    ASSERT_TRUE(waitFor([&] { return !banner.m_timer.isActive(); }));
    drainEvents();
    EXPECT_EQ(udp.requestCount(), 2);
    EXPECT_EQ(log.lines().filter("get banner from server timed out").size(), 2);
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(BannerTest, UnresolvableHostSendsNothing)
{
    install.environment().set("QM7_BANNER_HOST", "no-such-host.invalid");
    MessageCapture log;
    Banner banner(nullptr);
    banner.run();
    ASSERT_TRUE(waitFor([&] { return log.contains("Banner server lookup resolved, error ="); }));
    drainEvents();
    EXPECT_EQ(udp.requestCount(), 0);
    EXPECT_FALSE(banner.m_timer.isActive());
}

// A second answer while the first picture is still on its way (the server
// answered the request and its resend) is ignored; the first one is shown.
TEST_F(BannerTest, SecondAnswerWhilePictureInFlightIsIgnored)
{
    HttpResponse slow = HttpResponse::ok(kPicture);
    slow.delayMs = 300; // long enough for the second datagram to arrive first
    serveImage(slow);
    answerWith(imageUrl() + ",https://example.org/first");
    answerWith(imageUrl() + ",https://example.org/second");
    MessageCapture log;
    makeEngine();
    engine->getBanner();
    ASSERT_TRUE(waitFor([&] { return found->count() == 1; }));
    drainEvents();
    EXPECT_TRUE(log.contains("Banner already being fetched, ignoring"));
    EXPECT_EQ(found->count(), 1);
    EXPECT_EQ(found->at(0).at(1).toString(), "https://example.org/first");
    EXPECT_EQ(http->requestCount("/banner.jpg"), 1);
}

// The engine goes while the picture is still on its way: nothing reaches it.
TEST_F(BannerTest, EngineDestroyedDuringPictureDownload)
{
    HttpResponse slow = HttpResponse::ok(kPicture);
    slow.stallAfter = 100;
    serveImage(slow);
    answerWith(imageUrl() + ",https://example.org/");
    makeEngine();
    engine->getBanner();
    ASSERT_TRUE(waitFor([&] { return http->requestCount("/banner.jpg") == 1 && engine->p_BannerReply; }));
    engine.reset();
    http->dropStalled();
    drainEvents();
}

} // namespace
