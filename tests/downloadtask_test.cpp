// The download task against a scripted HTTP server on 127.0.0.1: attempts,
// the stall watchdog (driven by polling, as the engine's timer does), size
// limits, cancel and abort.
#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <memory>

#include "configuration.h"
#include "downloadtaskspecification.h"
#include "downloadworkers.h"
#include "support/opensslhelper.h"
#include "support/testhttpserver.h"
#include "support/updateserverconfig.h"
#include "support/waitfor.h"

using namespace testsupport;

namespace {

constexpr int kVersion = 4711;

QByteArray body(int size)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char('a' + (i * 7) % 26);
    return b;
}

// Answers the n-th request (0-based) for any path with responses[n], and
// later ones with the last entry.
TestHttpServer::Handler scripted(QList<HttpResponse> responses)
{
    auto count = std::make_shared<std::atomic<int>>(0);
    return [responses, count](const HttpRequest&) {
        const int n = (*count)++;
        return responses.value(qMin(n, responses.size() - 1));
    };
}

class DownloadTaskTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    void serve(TestHttpServer::Handler handler)
    {
        server = std::make_unique<TestHttpServer>(std::move(handler));
        useUpdateServer(&config, server->baseUrl() + "/");
    }

    std::unique_ptr<DownloadTaskSpecification> makeTask(const QString& name, qint64 size)
    {
        auto task = std::make_unique<DownloadTaskSpecification>(&nam, name, kVersion, local(), size,
                                                                nullptr, 1.0);
        if (onThread)
            task->useWorkers(std::make_shared<DownloadWorkers>(&nam, 1));
        messages = std::make_unique<QSignalSpy>(task.get(), &TaskSpecification::message);
        return task;
    }

    QString local() const { return dir.filePath("file.bin"); }

    QStringList lines() const
    {
        QStringList out;
        for (const QList<QVariant>& args : *messages)
            out.append(args.at(0).toString());
        return out;
    }

    static bool ended(DownloadTaskSpecification* task) { return task->hasEnded(); }

    // Executes the task and turns the event loop until it has ended.
    static bool runToEnd(DownloadTaskSpecification* task)
    {
        task->execute();
        return waitFor([&] { return task->hasEnded(); });
    }

    // A response of data that breaks off after n bytes: stalls or closes.
    static HttpResponse brokenAfter(const QByteArray& data, qint64 n, bool stall)
    {
        HttpResponse r = HttpResponse::ok(data);
        (stall ? r.stallAfter : r.closeAfter) = n;
        return r;
    }

    // One poll of the engine's timer.
    static bool poll(DownloadTaskSpecification* task)
    {
        quint64 received = 0, total = 0, delta = 0;
        bool active = false;
        task->getDownloadProgress(&received, &total, &delta, &active);
        return active;
    }

    QTemporaryDir dir;
    QNetworkAccessManager nam;
    Configuration config;
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<QSignalSpy> messages;
    bool onThread = false; // the attempts run on a download thread, as for the download list
};

// The same behaviour whether the attempts run on this thread or on a
// download thread of the task's own.
class DownloadTaskBothWaysTest : public DownloadTaskTest, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        onThread = GetParam();
        DownloadTaskTest::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Threads, DownloadTaskBothWaysTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OnDownloadThread" : "OnThisThread";
                         });

TEST_P(DownloadTaskBothWaysTest, FetchesFileFromVersionFolder)
{
    const QByteArray data = body(10000);
    serve(TestHttpServer::files({{"/4711/client/a/b.bin", data}}));
    auto task = makeTask("client/a/b.bin", data.size());
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    task->execute();
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_RUNNING);
    ASSERT_TRUE(waitFor([&] { return ended(task.get()); }));
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(readAll(local()), data);
    EXPECT_EQ(lines(), (QStringList{"Downloading client/a/b.bin", "Downloading client/a/b.bin finished"}));
    EXPECT_DOUBLE_EQ(task->m_progress, 1.0);
    quint64 received = 0, total = 0, delta = 0;
    bool active = false;
    task->getDownloadProgress(&received, &total, &delta, &active);
    EXPECT_EQ(received, quint64(data.size()));
    EXPECT_EQ(total, quint64(data.size()));
    EXPECT_EQ(delta, quint64(data.size()));
    EXPECT_FALSE(active);
    EXPECT_EQ(server->requestedPaths(), QList<QByteArray>{"/4711/client/a/b.bin"});
}

// A large body is reported while it arrives, after every piece of at most
// 4096 bytes, each report the share written so far, rising, before the end
// sets 1.0.
TEST_F(DownloadTaskTest, ProgressFollowsTheBytesWritten)
{
    const QByteArray data = body(3 << 20);
    serve(TestHttpServer::files({{"/4711/client/big.bin", data}}));
    auto task = makeTask("client/big.bin", data.size());
    QList<qreal> reports;
    bool matches = true;
    QObject::connect(task.get(), &TaskSpecification::updateProgress, [&](qreal p) {
        if (task->m_state == TaskSpecification::TASK_RUNNING)
            matches = matches && p == qreal(task->m_Written) / qreal(data.size());
        reports.append(p);
    });
    task->execute();
    ASSERT_TRUE(waitFor([&] { return ended(task.get()); }));
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_FINISHED);
    ASSERT_GE(reports.size(), data.size() / 4096);
    EXPECT_TRUE(matches);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_GT(reports.first(), 0.0);
    EXPECT_LT(reports.first(), 1.0);
    EXPECT_DOUBLE_EQ(reports.last(), 1.0);
}

TEST_P(DownloadTaskBothWaysTest, UnknownSizeTakesServerTotal)
{
    const QByteArray data = body(3000);
    serve(TestHttpServer::files({{"/4711/update_macosx.ini.sig", data}}));
    auto task = makeTask("update_macosx.ini.sig", -1);
    quint64 received = 0, total = 99, delta = 0;
    bool active = false;
    task->getDownloadProgress(&received, &total, &delta, &active);
    EXPECT_EQ(total, 0u);
    ASSERT_TRUE(runToEnd(task.get()));
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(task->m_Total, data.size());
    EXPECT_EQ(readAll(local()), data);
}

// Every status but 200 is a failed attempt, redirects included (they are not
// followed): five attempts, then the task fails and no file is left.
TEST_P(DownloadTaskBothWaysTest, FailingStatusFiveAttemptsThenNoFile)
{
    struct Case { HttpResponse response; int status; };
    const Case cases[] = {
        {HttpResponse::notFound(), 404},
        {HttpResponse::redirect("/4711/elsewhere.bin"), 302},
        {[] { HttpResponse r = HttpResponse::ok("oops"); r.status = 500; return r; }(), 500},
    };
    // Even a manager that would follow redirects does not follow them here.
    nam.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    for (const Case& c : cases) {
        serve(scripted({c.response}));
        auto task = makeTask("sec/f.bin", 100);
        ASSERT_TRUE(runToEnd(task.get()));
        EXPECT_EQ(task->m_state, TaskSpecification::TASK_FAILED);
        QStringList expected{"Downloading sec/f.bin"};
        for (int i = 0; i < 5; ++i)
            expected << QString("sec/f.bin returned %1").arg(c.status);
        expected << "Unable to download sec/f.bin";
        EXPECT_EQ(lines(), expected);
        EXPECT_FALSE(QFile::exists(local()));
        EXPECT_EQ(server->requestCount("/4711/sec/f.bin"), 5);
        EXPECT_EQ(server->requestCount("/4711/elsewhere.bin"), 0);
    }
}

// Names from the product ini may hold text that looks like a placeholder; the
// attempt lines still name the file and the figures as they are.
TEST_P(DownloadTaskBothWaysTest, PlaceholderLikeNamesStayIntact)
{
    const QString name = "x%1y%2.bin";
    HttpResponse big = HttpResponse::ok(body(300));
    struct Case { HttpResponse response; QString line; };
    const Case cases[] = {
        {HttpResponse::notFound(), name + " returned 404"},
        {big, name + " is larger than expected: 300 bytes or more, at most 100 allowed"},
    };
    for (const Case& c : cases) {
        serve(scripted({c.response}));
        auto task = makeTask(name, 100);
        ASSERT_TRUE(runToEnd(task.get()));
        EXPECT_EQ(task->m_state, TaskSpecification::TASK_FAILED);
        ASSERT_GE(lines().size(), 3);
        EXPECT_EQ(lines().at(1), c.line);
        EXPECT_EQ(lines().last(), "Unable to download " + name);
    }
}

TEST_P(DownloadTaskBothWaysTest, ResetGivesFiveNewAttempts)
{
    serve(scripted({HttpResponse::notFound()}));
    auto task = makeTask("f.bin", 10);
    ASSERT_TRUE(runToEnd(task.get()));
    task->reset();
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_IDLE);
    EXPECT_EQ(task->m_RetryCount, 0);
    ASSERT_TRUE(runToEnd(task.get()));
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(server->requestCount(), 10);
}

TEST_P(DownloadTaskBothWaysTest, ConnectionClosedMidBodyIsRetriedFromTheStart)
{
    const QByteArray data = body(20000);
    serve(scripted({brokenAfter(data, 5000, false), HttpResponse::ok(data)}));
    auto task = makeTask("f.bin", data.size());
    ASSERT_TRUE(runToEnd(task.get()));
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_GE(server->requestCount(), 2); // Qt may resend the broken request once on its own
    EXPECT_EQ(readAll(local()), data);
    EXPECT_EQ(lines().size(), 3); // start, the failed attempt's error, finished
    EXPECT_EQ(lines().first(), "Downloading f.bin");
    EXPECT_EQ(lines().last(), "Downloading f.bin finished");
}

// A reset connection may end the reply without an error but with a short
// body; either way the attempt failed and the next one starts from byte 0.
TEST_P(DownloadTaskBothWaysTest, ResetConnectionIsRetried)
{
    const QByteArray data = body(20000);
    serve(scripted({brokenAfter(data, 3000, true), HttpResponse::ok(data)}));
    auto task = makeTask("f.bin", -1);
    task->execute();
    ASSERT_TRUE(waitFor([&] { return task->m_Written == 3000; }));
    server->dropStalled();
    ASSERT_TRUE(waitFor([&] { return ended(task.get()); }));
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(readAll(local()), data);
    // One failed attempt, one good one. (Qt may also send the abandoned
    // request once more on its own after the reset.)
    ASSERT_EQ(lines().size(), 3) << lines().join(" | ").toStdString();
    EXPECT_EQ(lines().last(), "Downloading f.bin finished");
    EXPECT_GE(server->requestCount(), 2);
}

// The watchdog lives on the poll alone: fifteen polls without a reading pass
// keep the transfer, the sixteenth restarts it from the first byte.
TEST_F(DownloadTaskTest, StalledTransferRestartsOnSixteenthPoll)
{
    const QByteArray data = body(8000);
    serve(scripted({brokenAfter(data, 1000, true), HttpResponse::ok(data)}));
    auto task = makeTask("f.bin", data.size());
    task->execute();
    ASSERT_TRUE(waitFor([&] { return task->m_Written == 1000; }));

    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(poll(task.get())) << i;
    task->onReadyRead(); // a notification without bytes still counts as a sign of life
    for (int i = 0; i < 15; ++i)
        EXPECT_TRUE(poll(task.get())) << i;
    EXPECT_EQ(server->requestCount(), 1);
    EXPECT_FALSE(lines().contains("file f.bin timed out"));

    EXPECT_FALSE(poll(task.get()));
    EXPECT_TRUE(lines().contains("file f.bin timed out"));
    EXPECT_EQ(task->m_Written, 0);
    ASSERT_TRUE(waitFor([&] { return ended(task.get()); }));
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(server->requestCount(), 2);
    EXPECT_EQ(readAll(local()), data);
}

// More bytes than the list's size stop the download at once; it fails and
// leaves no file, whether the server announces the size or not.
TEST_P(DownloadTaskBothWaysTest, OversizedBodyIsStoppedAndFails)
{
    const QByteArray data = body(9000);
    for (qint64 declared : {qint64(-1), qint64(-2)}) {
        HttpResponse big = HttpResponse::ok(data);
        big.declaredLength = declared;
        serve(scripted({big}));
        auto task = makeTask("f.bin", 5000);
        ASSERT_TRUE(runToEnd(task.get()));
        EXPECT_EQ(task->m_state, TaskSpecification::TASK_FAILED) << declared;
        EXPECT_FALSE(QFile::exists(local()));
        // One attempt only: no retry after the limit was passed. (Qt itself
        // may send the abandoned request again when the body has no length.)
        ASSERT_EQ(lines().size(), 3) << lines().join(" | ").toStdString();
        EXPECT_TRUE(lines().at(1).startsWith("f.bin is larger than expected")) << lines().at(1).toStdString();
        EXPECT_EQ(lines().at(2), "Unable to download f.bin");
        EXPECT_GE(server->requestCount(), 1);
    }
}

// Qt decodes a coded body and drops the coded length; the checks of the
// announced length must not mistake it for the file's size. Incompressible
// data codes larger than it is.
TEST_P(DownloadTaskBothWaysTest, ContentCodingIsNotMistakenForSize)
{
    QByteArray data(4000, '\0');
    quint32 x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    const QByteArray coded = qCompress(data).mid(4); // zlib stream of the data
    HttpResponse r = HttpResponse::ok(coded);
    r.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate")));
    ASSERT_GT(coded.size(), data.size());
    serve(scripted({r}));
    auto task = makeTask("f.bin", data.size());
    ASSERT_TRUE(runToEnd(task.get()));
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_FINISHED) << lines().join(" | ").toStdString();
    EXPECT_EQ(readAll(local()), data);
}

TEST_P(DownloadTaskBothWaysTest, UnknownSizeHasACap)
{
    HttpResponse huge = HttpResponse::ok(body(100));
    huge.declaredLength = DownloadTaskSpecification::kUnknownSizeLimit + 1;
    huge.stallAfter = 100;
    serve(scripted({huge}));
    auto task = makeTask("update_macosx.ini._lzma2_", -1);
    ASSERT_TRUE(runToEnd(task.get()));
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_FAILED);
    EXPECT_FALSE(QFile::exists(local()));
    EXPECT_EQ(server->requestCount(), 1);
}

TEST_P(DownloadTaskBothWaysTest, CancelWhileRunningDropsPartialFile)
{
    serve(scripted({brokenAfter(body(4000), 500, true)}));
    auto task = makeTask("f.bin", 4000);
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    task->cancel(); // not running: only the flag
    EXPECT_TRUE(task->m_cancelRequested);
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_IDLE);
    EXPECT_EQ(canceled.count(), 0);

    task->reset();
    task->execute();
    ASSERT_TRUE(waitFor([&] { return task->m_Written == 500; }));
    task->cancel();
    EXPECT_EQ(task->m_state, TaskSpecification::TASK_CANCELED);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(task->p_Reply, nullptr);
    EXPECT_FALSE(QFile::exists(local()));
    drainEvents();
    EXPECT_EQ(server->requestCount(), 1);
}

TEST_P(DownloadTaskBothWaysTest, AbortFailsWithOrWithoutTransfer)
{
    serve(scripted({brokenAfter(body(4000), 500, true)}));
    for (bool inFlight : {true, false}) {
        auto task = makeTask("f.bin", 4000);
        QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
        if (inFlight) {
            task->execute();
            ASSERT_TRUE(waitFor([&] { return task->m_Written == 500; }));
        }
        task->abort(nullptr);
        EXPECT_EQ(task->m_state, TaskSpecification::TASK_FAILED);
        EXPECT_EQ(canceled.count(), 1);
        EXPECT_EQ(lines().contains("Abort downloading f.bin"), inFlight);
        EXPECT_FALSE(QFile::exists(local()));
    }
}

TEST_F(DownloadTaskTest, UncreatableLocalFileFailsAtOnce)
{
    serve(TestHttpServer::files({{"/4711/f.bin", "x"}}));
    DownloadTaskSpecification task(&nam, "f.bin", kVersion, dir.filePath("no/such/dir/f.bin"), 1,
                                   nullptr, 1.0);
    QSignalSpy errors(&task, &TaskSpecification::error);
    task.execute();
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(),
              QString("Unable to create file %1 for saving").arg(dir.filePath("no/such/dir/f.bin")));
    drainEvents();
    EXPECT_EQ(server->requestCount(), 0);
}

} // namespace
