// The version query against a loopback version server.
#include <QNetworkRequest>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "configuration.h"
#include "httpdownloader.h"
#include "support/fakeinstallation.h"
#include "support/versionserver.h"
#include "support/versionsreply.h"
#include "updatechecker.h"

using testsupport::FakeInstallation;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::TestHttpServer;
using testsupport::VersionServer;
using testsupport::versionsReply;
using testsupport::waitForDownloaders;

namespace {

// Runs one query against a server answering with response. With
// mayBeResent, the network layer may send the GET a second time: it does so
// when it sees the server close the connection before it has read any of the
// reply, which races with a body that ends only at that close.
UpdateVersions query(const HttpResponse& response, bool mayBeResent = false)
{
    // Registered before the spy is made, because QSignalSpy stores signal arguments as QVariants
    // and needs their type to be known.
    registerUpdateVersionsMetaType();
    VersionServer server(response);
    QObject parent;
    // The checker deletes itself, so it is held through a QPointer, which turns null at that
    // moment. If it did not, the parent on the stack would still delete it at the end of the
    // function.
    QPointer<UpdateChecker> checker = new UpdateChecker(&parent);
    QSignalSpy answered(checker.data(), &UpdateChecker::update_available);
    checker->checkForUpdates();
    EXPECT_TRUE(answered.wait(10000));
    EXPECT_EQ(answered.count(), 1);
    // Waits while the server is still in scope, so that no downloader outlives the server it talks
    // to.
    EXPECT_TRUE(waitForDownloaders());
    // The checker deletes itself once it has answered.
    EXPECT_TRUE(QTest::qWaitFor([&] { return checker.isNull(); }, 10000));
    if (mayBeResent)
        EXPECT_GE(server.http().requestCount("/qm7-client-2"), 1);
    else
        EXPECT_EQ(server.http().requestCount("/qm7-client-2"), 1);
    // After a timeout there is no recorded signal to read. An empty map is returned instead, and
    // the caller's comparison then runs without indexing into an empty list.
    return answered.isEmpty() ? UpdateVersions() : answered.at(0).at(0).value<UpdateVersions>();
}

// Takes the response by value, so only the copy loses its length. Such a body ends only when the
// connection closes, which is why its row in the table sets mayBeResent.
HttpResponse withoutLength(HttpResponse response)
{
    response.declaredLength = -2;
    return response;
}

}  // namespace

TEST(UpdateChecker, RepliesTable)
{
    // The version string alone has 70 * 1024 = 71680 bytes, so the encoded reply is larger still.
    // The 60 * 1024 = 61440 bytes used in BodyJustBelowTheCapIsRead are still accepted.
    const QByteArray huge = versionsReply({{"stable", 5000, std::string(70 * 1024, 'v')}});
    HttpResponse empty = HttpResponse::ok(QByteArray());

    // Every failure is expected as an empty map, the same as a valid reply that names no channel.
    // Channel names keep their case, so "Beta" is stored beside "stable" under its own spelling.
    // Of two entries for one channel the first counts: "beta" stays at 1 although 2 follows.
    // Version -1 comes out as the unsigned 32-bit value 2^32 - 1 = 4294967295.
    const struct
    {
        const char* what;
        HttpResponse response;
        UpdateVersions expected;
        bool mayBeResent = false;
    } cases[] = {
        {"valid reply", HttpResponse::ok(VersionServer::standardReply()),
         {{"stable", {"5000", "5.0"}}, {"beta", {"5100", "5.1 beta"}}, {"alpha", {"5200", "5.2 alpha"}}}},
        {"404", HttpResponse::notFound(), {}},
        {"empty body", empty, {}},
        {"garbage body", HttpResponse::ok("this is no protobuf message"), {}},
        {"valid reply without channels", HttpResponse::ok(versionsReply({})), {}},
        {"channel missing", HttpResponse::ok(versionsReply({{"stable", 1, "1"}, {"Beta", 2, "2"}})),
         {{"stable", {"1", "1"}}, {"Beta", {"2", "2"}}}},
        {"version -1", HttpResponse::ok(versionsReply({{"stable", -1, "minus one"}})),
         {{"stable", {"4294967295", "minus one"}}}},
        {"duplicates and other channels", HttpResponse::ok(versionsReply({{"beta", 1, "a"}, {"nightly", 9, "n"},
                                                                        {"beta", 2, "b"}})),
         {{"beta", {"1", "a"}}, {"nightly", {"9", "n"}}}},
        {"non-ASCII version string", HttpResponse::ok(versionsReply({{"stable", 3, "3 \xe2\x80\x93 \xc3\xa9t\xc3\xa9"}})),
         {{"stable", {"3", QString::fromUtf8("3 \xe2\x80\x93 \xc3\xa9t\xc3\xa9")}}}},
        {"oversized body", HttpResponse::ok(huge), {}},
        {"oversized body without length", withoutLength(HttpResponse::ok(huge)), {}, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        FakeInstallation install;
        EXPECT_EQ(query(tc.response, tc.mayBeResent), tc.expected);
    }
}

TEST(UpdateChecker, BodyJustBelowTheCapIsRead)
{
    FakeInstallation install;
    std::string text(60 * 1024, 'v');
    const UpdateVersions versions = query(HttpResponse::ok(versionsReply({{"stable", 8, text}})));
    ASSERT_EQ(versions.size(), 1);
    // The size shows that the string was not cut on the way: all 61440 characters have to be
    // there.
    EXPECT_EQ(versions.value("stable").second.size(), int(text.size()));
}

TEST(UpdateChecker, ChannelVersionTable)
{
    const UpdateVersions versions = {{"stable", {"1", "one"}}, {"beta", {"2", "two"}}, {"Alpha", {"3", "three"}}};
    // Index 0 finds "stable" and 1 finds "beta". Index 2 finds nothing because the map holds
    // "Alpha" with a capital, and names are matched with their case. Indexes without a channel,
    // such as 3 and -1, give a pair of empty strings too.
    const struct
    {
        int channel;
        QPair<QString, QString> expected;
    } cases[] = {
        {0, {"1", "one"}}, {1, {"2", "two"}}, {2, {}}, {3, {}}, {-1, {}},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(UpdateChecker::getChannelVersion(versions, tc.channel), tc.expected) << tc.channel;
}

TEST(HTTPDownloader, StalledTransferEndsAtTheDeadline)
{
    VersionServer server([] {
        HttpResponse r = HttpResponse::ok(QByteArray(1000, 'x'));
        r.stallAfter = 10;
        return r;
    }());
    // The 200 is the deadline in milliseconds. The server stops after 10 of 1000 bytes, so the
    // transfer cannot complete by itself. The raw pointer must not be used once the event loop has
    // run past the answer, because the downloader deletes itself; the QPointer watches for that.
    auto* downloader = new HTTPDownloader(QNetworkRequest(QUrl(server.url())), 200);
    QPointer<HTTPDownloader> alive = downloader;
    QSignalSpy answered(downloader, &HTTPDownloader::download_available);
    downloader->start();
    ASSERT_TRUE(answered.wait(10000));
    // An incomplete body is not handed over: the answer is empty even though the first bytes had
    // been sent.
    EXPECT_EQ(answered.at(0).at(0).toByteArray(), QByteArray());
    // It deletes itself after its thread has ended.
    EXPECT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 10000));
    server.http().dropStalled();
}

// At the end of the program the event loop no longer runs, so a downloader
// cannot delete itself: one still transferring and one whose thread has
// ended with its deletion still queued are both ended and deleted.
TEST(HTTPDownloader, FinishAllEndsEveryDownloaderWithoutTheEventLoop)
{
    VersionServer stalling([] {
        HttpResponse r = HttpResponse::ok(QByteArray(1000, 'x'));
        r.stallAfter = 10;
        return r;
    }());
    VersionServer answering;
    QPointer<HTTPDownloader> running = new HTTPDownloader(QNetworkRequest(QUrl(stalling.url())));
    QPointer<HTTPDownloader> done = new HTTPDownloader(QNetworkRequest(QUrl(answering.url())));
    running->start();
    done->start();
    // QThread::wait() blocks without running this thread's event loop, so the thread has ended but
    // the object still waits for its deletion.
    ASSERT_TRUE(done->wait(10000));
    // Polls for up to 1000 * 10 ms = 10 s. It sleeps instead of processing events, because the
    // event loop would carry out the queued deletion of the other downloader and the live count
    // below would no longer be 2.
    for (int i = 0; i < 1000 && stalling.http().requestCount("/qm7-client-2") == 0; ++i)
        QThread::msleep(10);
    ASSERT_EQ(stalling.http().requestCount("/qm7-client-2"), 1);
    ASSERT_EQ(HTTPDownloader::liveCount(), 2);

    HTTPDownloader::finishAll();
    // Both pointers have to be null as soon as finishAll() returns, since no event is processed
    // between the call and these checks.
    EXPECT_TRUE(running.isNull());
    EXPECT_TRUE(done.isNull());
    EXPECT_EQ(HTTPDownloader::liveCount(), 0);
    stalling.http().dropStalled();
}

TEST(HTTPDownloader, CompressedReplyIsHandedOverAsSent)
{
    // 8 MiB of zeros in a few KiB: inflated on the way in, it would pass the
    // size cap a hundredfold before the cap could act.
    QByteArray compressed = qCompress(QByteArray(8 * 1024 * 1024, '\0'), 9);
    compressed.remove(0, 4);  // qCompress's length prefix; the rest is the zlib stream
    // Makes sure that the compressed form fits under the cap, so that a missing body could not be
    // put down to its size as sent.
    ASSERT_LT(compressed.size(), HTTPDownloader::kMaxBodySize);
    // The handler captures by value and may run on another thread, so the recorded header and its
    // mutex are shared through pointers, and each access takes the lock.
    auto acceptEncoding = std::make_shared<QByteArray>();
    auto seen = std::make_shared<std::mutex>();
    TestHttpServer server([=](const HttpRequest& request) {
        std::lock_guard<std::mutex> lock(*seen);
        *acceptEncoding = request.headers.value("accept-encoding");
        HttpResponse r = HttpResponse::ok(compressed);
        r.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate")));
        return r;
    });
    auto* downloader = new HTTPDownloader(QNetworkRequest(QUrl(server.baseUrl() + "/qm7-client-2")));
    QSignalSpy answered(downloader, &HTTPDownloader::download_available);
    downloader->start();
    ASSERT_TRUE(answered.wait(10000));
    EXPECT_EQ(answered.at(0).at(0).toByteArray(), compressed);
    {
        std::lock_guard<std::mutex> lock(*seen);
        // When a request sets Accept-Encoding itself, QNetworkAccessManager leaves the
        // decompression to the caller. This header is therefore what keeps the body as it was
        // sent, even from a server that compresses regardless.
        EXPECT_EQ(*acceptEncoding, QByteArray("identity"));
    }
    EXPECT_TRUE(waitForDownloaders());
}

TEST(ConfigurationQuery, ReadyFromTheServer)
{
    FakeInstallation install;
    // Selects channel 1, so the expected result is the beta entry of the standard reply, 5100 and
    // "5.1 beta", and not the stable one.
    ASSERT_TRUE(FakeInstallation::writeFile(install.sharedSupportDir() + "/update.ini", "[Channel]\nbeta=true\n"));
    VersionServer server;
    Configuration config;
    QSignalSpy ready(&config, &Configuration::ready);
    QSignalSpy fatal(&config, &Configuration::fatalError);
    ASSERT_TRUE(config.parseCommandLineOptions({"prog", "--clientupdate"}));
    // Parsing only starts the query. The answer arrives through the event loop, so the
    // configuration cannot be ready before the wait below.
    EXPECT_FALSE(config.m_ready);
    ASSERT_TRUE(ready.wait(10000));
    EXPECT_TRUE(config.m_ready);
    EXPECT_EQ(config.m_channel, 1);
    EXPECT_EQ(config.m_clientUpdate, 1);
    EXPECT_EQ(config.m_clientType, "client_macosx");
    EXPECT_EQ(config.m_versionNumber, 5100);
    EXPECT_EQ(config.m_versionString, "5.1 beta");
    EXPECT_EQ(fatal.count(), 0);
    EXPECT_TRUE(waitForDownloaders());
}

TEST(ConfigurationQuery, UnusableVersionIsFatal)
{
    // No update.ini is written here, so the default channel "stable" is looked up. "Stable" does
    // not match it, which counts as no version at all, while -1 is found but refused as
    // 4294967295.
    const struct
    {
        const char* what;
        QByteArray reply;
        const char* fatal;
    } cases[] = {
        {"channel missing", versionsReply({{"beta", 2, "2"}, {"Stable", 1, "1"}}), "Update server returned no version"},
        {"version -1", versionsReply({{"stable", -1, "x"}}),
         "Update server returned invalid version nr (4294967295)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        FakeInstallation install;
        VersionServer server(HttpResponse::ok(tc.reply));
        Configuration config;
        QSignalSpy ready(&config, &Configuration::ready);
        QSignalSpy fatal(&config, &Configuration::fatalError);
        ASSERT_TRUE(config.parseCommandLineOptions({"prog"}));
        ASSERT_TRUE(fatal.wait(10000));
        EXPECT_EQ(fatal.at(0).at(0).toString(), tc.fatal);
        EXPECT_FALSE(config.m_ready);
        EXPECT_EQ(ready.count(), 0);
        EXPECT_TRUE(waitForDownloaders());
    }
}
