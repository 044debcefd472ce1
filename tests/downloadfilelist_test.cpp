// File downloads and the download list against a loopback HTTP server:
// digests, folders, path checks, parallel streams counted on the server.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"
#include "support/opensslhelper.h"
#include "support/testhttpserver.h"
#include "support/threadstartfailure.h"
#include "support/updateserverconfig.h"
#include "support/waitfor.h"

using namespace testsupport;

namespace {

constexpr int kVersion = 815;

QByteArray content(const QString& name, int size)
{
    return (name.toUtf8() + ":").repeated(size / (name.size() + 1) + 1).left(size);
}

QString sha512(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

class DownloadListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        config.m_tempDir = dir.path();
        config.m_versionNumber = kVersion;
        config.m_streams = 6;
    }

    // Adds an entry of section "client" and serves its bytes.
    void add(const QString& name, int size, bool rightDigest = true)
    {
        const QByteArray data = content(name, size);
        DownloadEntry e;
        e.section = "client";
        e.name = name;
        e.hash = rightDigest ? sha512(data) : sha512("something else");
        e.size = quint64(size);
        entries.append(e);
        files.insert(("/" + QString::number(kVersion) + "/client/" + name).toUtf8(), data);
    }

    // Starts the server; every answer waits delayMs, stalled names never end.
    void serve(int delayMs = 0, const QStringList& stalled = {})
    {
        const auto byPath = files;
        server = std::make_unique<TestHttpServer>([=](const HttpRequest& request) {
            HttpResponse r = byPath.contains(request.path) ? HttpResponse::ok(byPath.value(request.path))
                                                           : HttpResponse::notFound();
            r.delayMs = delayMs;
            for (const QString& name : stalled)
                if (request.path.endsWith("/" + name.toUtf8()))
                    r.stallAfter = 10;
            return r;
        });
        useUpdateServer(&config, server->baseUrl() + "/");
    }

    // Starts the server with a handler of its own.
    void serveWith(TestHttpServer::Handler handler)
    {
        server = std::make_unique<TestHttpServer>(std::move(handler));
        useUpdateServer(&config, server->baseUrl() + "/");
    }

    // Serves the files; the first request for each stalls after stallAfter
    // body bytes (or, with close, breaks off there), later ones are whole.
    TestHttpServer::Handler firstAttemptBreaks(qint64 stallAfter, bool close)
    {
        const auto byPath = files;
        auto seen = std::make_shared<std::mutex>();
        auto asked = std::make_shared<QSet<QByteArray>>();
        return [=](const HttpRequest& request) {
            HttpResponse r = HttpResponse::ok(byPath.value(request.path));
            std::lock_guard<std::mutex> lock(*seen);
            if (!asked->contains(request.path)) {
                asked->insert(request.path);
                (close ? r.closeAfter : r.stallAfter) = stallAfter;
            }
            return r;
        };
    }

    // The local size of every entry is n, or at least n.
    bool allAt(qint64 n, bool orMore = false) const
    {
        for (const DownloadEntry& e : entries) {
            const qint64 size = QFileInfo(dir.filePath(e.name)).size();
            if (size != n && !(orMore && size > n))
                return false;
        }
        return true;
    }
    bool allAtLeast(qint64 n) const { return allAt(n, true); }

    // Every transfer was stopped with its file: none is left at once, none
    // comes back once the server has seen the connections given up.
    void expectStoppedWithoutFiles() const
    {
        for (const DownloadEntry& e : entries)
            EXPECT_FALSE(QFile::exists(dir.filePath(e.name))) << e.name.toStdString();
        EXPECT_TRUE(waitFor([&] { return server->inFlight() == 0; }));
        drainEvents();
        for (const DownloadEntry& e : entries)
            EXPECT_FALSE(QFile::exists(dir.filePath(e.name))) << e.name.toStdString();
    }

    // The download of each of the list's files has reported n bytes or more.
    static bool allHeardOf(const DownloadFileListTaskSpecification* list, qint64 n)
    {
        for (int i = 0; i < list->m_subtasks.size(); ++i)
            if (heardOf(list, i) < n)
                return false;
        return true;
    }

    // The bytes the download of the list's i-th file has reported written,
    // -1 before it started.
    static qint64 heardOf(const DownloadFileListTaskSpecification* list, int i)
    {
        auto* file = static_cast<ComposedTaskSpecification*>(list->m_subtasks.value(i));
        auto* download =
            file ? static_cast<DownloadTaskSpecification*>(file->m_subtasks.value(0)) : nullptr;
        return download ? download->m_Written : -1;
    }

    std::unique_ptr<DownloadFileListTaskSpecification> makeList()
    {
        auto list = std::make_unique<DownloadFileListTaskSpecification>(&entries, &nam, &config,
                                                                        nullptr, 0.4);
        messages = std::make_unique<QSignalSpy>(list.get(), &TaskSpecification::message);
        return list;
    }

    int runToEnd(TaskSpecification* task)
    {
        task->execute();
        EXPECT_TRUE(waitFor([&] { return task->hasEnded(); }));
        return task->m_state;
    }

    QStringList lines() const
    {
        QStringList out;
        for (const QList<QVariant>& args : *messages)
            out.append(args.at(0).toString());
        return out;
    }

    QTemporaryDir dir;
    QNetworkAccessManager nam;
    Configuration config;
    QList<DownloadEntry> entries;
    QHash<QByteArray, QByteArray> files;
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<QSignalSpy> messages;
};

TEST_F(DownloadListTest, EmptyListFinishesAtOnce)
{
    auto list = makeList();
    list->execute();
    EXPECT_EQ(list->m_state, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(lines(), QStringList{"No downloads needed"});
}

TEST_F(DownloadListTest, DownloadsAndChecksEveryFile)
{
    add("top.txt", 1000);
    add("a/one.bin", 5000);
    add("a/two.bin", 7000);
    add("b/c/three.bin", 3000);
    serve();
    auto list = makeList();
    list->execute();
    EXPECT_TRUE(QDir(dir.filePath("a")).exists());
    EXPECT_TRUE(QDir(dir.filePath("b/c")).exists());
    quint64 received = 0, total = 0, delta = 0;
    bool active = false;
    list->getDownloadProgress(&received, &total, &delta, &active);
    EXPECT_EQ(total, 16000u); // the sum of all sizes from the start
    ASSERT_TRUE(waitFor([&] { return list->hasEnded(); }));
    EXPECT_EQ(list->m_state, TaskSpecification::TASK_FINISHED);
    for (const DownloadEntry& e : entries)
        EXPECT_EQ(readAll(dir.filePath(e.name)), content(e.name, int(e.size))) << e.name.toStdString();
    EXPECT_EQ(lines().first(), "Downloading files");
    EXPECT_DOUBLE_EQ(list->m_progress, 0.4);
    received = total = delta = 0;
    list->getDownloadProgress(&received, &total, &delta, &active);
    EXPECT_EQ(received, 16000u);
    EXPECT_EQ(total, 16000u);
}

// Sizes far beyond any real file, as a damaged list may state them: the
// total stops at the largest count and each file still downloads and checks.
TEST_F(DownloadListTest, HugeListedSizesDoNotOverflowTheTotal)
{
    const quint64 sizes[] = {0x6000000000000000ULL, 0x6000000000000000ULL, ~0ULL};
    for (int i = 0; i < 3; ++i) {
        add(QString("huge%1.bin").arg(i), 500);
        entries.last().size = sizes[i];
    }
    serve();
    auto list = makeList();
    EXPECT_EQ(runToEnd(list.get()), TaskSpecification::TASK_FINISHED) << lines().join(" | ").toStdString();
    EXPECT_EQ(list->m_totalBytes, std::numeric_limits<qint64>::max());
    quint64 received = 0, total = 0, delta = 0;
    bool active = false;
    list->getDownloadProgress(&received, &total, &delta, &active);
    EXPECT_EQ(total, quint64(std::numeric_limits<qint64>::max()));
    EXPECT_EQ(received, 1500u);
}

// The list keeps its progress as a running sum of its files' reports; at every
// report it equals the files' progress summed afresh, and it never goes back
// while nothing fails.
TEST_F(DownloadListTest, ProgressIsTheSumOfTheFilesAtEveryReport)
{
    for (int i = 0; i < 12; ++i)
        add(QString("d%1/f%2.bin").arg(i % 3).arg(i), 1000 + i * 37000);
    config.m_streams = 3;
    serve();
    auto list = makeList();
    double worst = 0, last = 0;
    int reports = 0;
    bool wentBack = false;
    QObject::connect(list.get(), &TaskSpecification::updateProgress, [&](qreal reported) {
        qreal sum = 0;
        for (const TaskSpecification* t : list->m_subtasks)
            sum += t->m_progress;
        worst = std::max(worst, std::abs(reported - sum * list->m_weight));
        wentBack = wentBack || reported < last;
        last = reported;
        ++reports;
    });
    EXPECT_EQ(runToEnd(list.get()), TaskSpecification::TASK_FINISHED) << lines().join(" | ").toStdString();
    EXPECT_GT(reports, 24);
    EXPECT_LT(worst, 1e-12);
    EXPECT_FALSE(wentBack) << lines().join(" | ").toStdString();
    EXPECT_DOUBLE_EQ(list->m_progress, 0.4);
}

TEST_F(DownloadListTest, UpperCaseDigestMatches)
{
    add("f.bin", 2000);
    entries[0].hash = entries[0].hash.toUpper();
    serve();
    DownloadFileTaskSpecification task(entries[0], &nam, &config, nullptr, 1.0);
    EXPECT_EQ(runToEnd(&task), TaskSpecification::TASK_FINISHED);
}

// A wrong digest fails its file and the list; the downloads still in flight
// are aborted and leave no partial file.
TEST_F(DownloadListTest, DigestMismatchFailsListAndAbortsDownloads)
{
    add("slow1.bin", 5000);
    add("bad.bin", 1000, false);
    add("slow2.bin", 5000);
    add("later.bin", 100);
    config.m_streams = 3;
    serve(0, {"slow1.bin", "slow2.bin"});
    auto list = makeList();
    EXPECT_EQ(runToEnd(list.get()), TaskSpecification::TASK_FAILED);
    const QStringList l = lines();
    EXPECT_TRUE(l.contains(QString("Signature check failed for %1").arg(dir.filePath("bad.bin"))));
    EXPECT_TRUE(l.contains("Abort downloading client/slow1.bin"));
    EXPECT_TRUE(l.contains("Abort downloading client/slow2.bin"));
    EXPECT_FALSE(QFile::exists(dir.filePath("slow1.bin")));
    EXPECT_FALSE(QFile::exists(dir.filePath("slow2.bin")));
    EXPECT_TRUE(QFile::exists(dir.filePath("bad.bin"))); // kept; the next session compares it again
    EXPECT_EQ(server->requestCount("/815/client/later.bin"), 0);
}

TEST_F(DownloadListTest, OneStreamRunsStrictlyInOrder)
{
    for (int i = 0; i < 5; ++i)
        add(QString("f%1.bin").arg(i), 2000 + i);
    config.m_streams = 1;
    serve(20);
    auto list = makeList();
    EXPECT_EQ(runToEnd(list.get()), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(server->maxInFlight(), 1);
    QList<QByteArray> expected;
    for (const DownloadEntry& e : entries)
        expected.append(("/815/client/" + e.name).toUtf8());
    EXPECT_EQ(server->requestedPaths(), expected);
}

TEST_F(DownloadListTest, ThreeStreamsNeverMoreThanThreeAtOnce)
{
    for (int i = 0; i < 10; ++i)
        add(QString("f%1.bin").arg(i), 3000);
    config.m_streams = 3;
    serve(50);
    auto list = makeList();
    EXPECT_EQ(runToEnd(list.get()), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(server->requestCount(), 10);
    EXPECT_LE(server->maxInFlight(), 3);
    EXPECT_GE(server->maxInFlight(), 2);
}

TEST_F(DownloadListTest, FolderThatCannotBeCreatedFailsBeforeAnyRequest)
{
    add("ok.bin", 10);
    add("blocked/x.bin", 10);
    ASSERT_TRUE(writeAll(dir.filePath("blocked"), "a file where a folder must go"));
    serve();
    auto list = makeList();
    list->execute();
    EXPECT_EQ(list->m_state, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(lines(), QStringList{QString("Could not create dir %1/blocked").arg(QDir(dir.path()).canonicalPath())});
    drainEvents();
    EXPECT_EQ(server->requestCount(), 0);
}

// A file that cannot be created fails its download at once, while the list is
// still starting its streams: the list ends once, and no other file starts.
TEST_F(DownloadListTest, UncreatableFileEndsTheListOnceWithoutOtherRequests)
{
    for (int streams : {1, 3}) {
        SCOPED_TRACE(streams);
        entries.clear();
        files.clear();
        for (int i = 0; i < 4; ++i)
            add(QString("s%1/f%2.bin").arg(streams).arg(i), 100);
        ASSERT_TRUE(QDir(dir.path()).mkpath(QString("s%1/f0.bin").arg(streams)));
        config.m_streams = streams;
        serve();
        auto list = makeList();
        QSignalSpy ended(list.get(), &TaskSpecification::canceled);
        QSignalSpy finished(list.get(), &TaskSpecification::finished);
        QSignalSpy errors(list.get(), &TaskSpecification::error);
        EXPECT_EQ(runToEnd(list.get()), TaskSpecification::TASK_FAILED);
        drainEvents();
        EXPECT_EQ(ended.count(), 1);
        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(errors.count(), 1);
        EXPECT_EQ(server->requestCount(), 0);
        for (int i = 1; i < 4; ++i)
            EXPECT_FALSE(QFile::exists(dir.filePath(QString("s%1/f%2.bin").arg(streams).arg(i))));
    }
}

// The names come from the signed list, and still may not leave the working folder.
TEST_F(DownloadListTest, UnsafeLocalPathsAreRefused)
{
    const QStringList bad{"", "/etc/passwd", "../outside.bin", "a/../../outside.bin", "a//b.bin",
                          "a/", ".."};
    serve();
    for (const QString& name : bad) {
        entries.clear();
        add("fine/first.bin", 10);
        add(name, 10);
        auto list = makeList();
        list->execute();
        EXPECT_EQ(list->m_state, TaskSpecification::TASK_FAILED) << name.toStdString();
        ASSERT_EQ(lines().size(), 1);
        EXPECT_TRUE(lines().at(0).startsWith(QString("Refusing to download '%1': ").arg(name)))
            << lines().at(0).toStdString();
        EXPECT_FALSE(QDir(dir.filePath("fine")).exists());
    }
    drainEvents();
    EXPECT_EQ(server->requestCount(), 0);
    EXPECT_FALSE(QFile::exists(QDir(dir.path()).absoluteFilePath("../outside.bin")));
}

TEST_F(DownloadListTest, FileTaskRefusesUnsafePathOnItsOwn)
{
    add("../../escape.bin", 10);
    serve();
    DownloadFileTaskSpecification task(entries[0], &nam, &config, nullptr, 1.0);
    QSignalSpy spy(&task, &TaskSpecification::message);
    task.execute();
    EXPECT_EQ(task.m_state, TaskSpecification::TASK_FAILED);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(),
              "Refusing to download '../../escape.bin': the path leads out of its folder");
    drainEvents();
    EXPECT_EQ(server->requestCount(), 0);
}

// A link that already stands in the working folder may not carry a download
// out of it, whether it stands for a folder or for the file itself.
TEST_F(DownloadListTest, LinksOutOfWorkingFolderAreRefused)
{
    QTemporaryDir outside;
    ASSERT_TRUE(writeAll(outside.filePath("victim.bin"), "precious"));
    ASSERT_TRUE(QFile::link(outside.path(), dir.filePath("linkdir")));
    ASSERT_TRUE(QFile::link(outside.filePath("victim.bin"), dir.filePath("victim.bin")));
    ASSERT_TRUE(QFile::link(outside.filePath("gone"), dir.filePath("dangling.bin")));
    ASSERT_TRUE(QFile::link(outside.filePath("gonedir"), dir.filePath("danglingdir")));
    ASSERT_TRUE(QDir(dir.path()).mkpath("real"));
    ASSERT_TRUE(QFile::link(dir.filePath("real"), dir.filePath("linkinside")));
    serve();
    // A new file's folder: missing below a link, a link itself, a dangling link.
    for (const QString& name : {QString("linkdir/new/x.bin"), QString("linkdir/x.bin"),
                                QString("danglingdir/x.bin"), QString("victim.bin"),
                                QString("dangling.bin")}) {
        entries.clear();
        add(name, 10);
        auto list = makeList();
        list->execute();
        EXPECT_EQ(list->m_state, TaskSpecification::TASK_FAILED) << name.toStdString();
        EXPECT_EQ(lines(), QStringList{QString("Refusing to download '%1': the path leads out of its folder").arg(name)});
    }
    EXPECT_FALSE(QDir(outside.filePath("new")).exists());
    EXPECT_FALSE(QFile::exists(outside.filePath("x.bin")));
    EXPECT_FALSE(QFileInfo::exists(outside.filePath("gonedir")));
    EXPECT_EQ(readAll(outside.filePath("victim.bin")), QByteArray("precious"));
    EXPECT_TRUE(DownloadFileTaskSpecification::staysInside(dir.path(), "linkinside/a.bin"));
    EXPECT_TRUE(DownloadFileTaskSpecification::staysInside(dir.path(), "not/yet/there.bin"));
    drainEvents();
    EXPECT_EQ(server->requestCount(), 0);
}

// New files of a folder are judged by that folder once; a link out that stands
// among them, after several new ones, is still refused.
TEST_F(DownloadListTest, LinkAmongNewFilesOfOneFolderIsRefused)
{
    QTemporaryDir outside;
    ASSERT_TRUE(writeAll(outside.filePath("victim.bin"), "precious"));
    ASSERT_TRUE(QDir(dir.path()).mkpath("sub"));
    ASSERT_TRUE(QFile::link(outside.filePath("victim.bin"), dir.filePath("sub/link.bin")));
    ASSERT_TRUE(QFile::link(outside.filePath("victim.bin"), dir.filePath("victim.bin")));
    serve();
    const QStringList cases[] = {{"sub/a.bin", "sub/b.bin", "sub/link.bin", "sub/c.bin"},
                                 {"a.bin", "b.bin", "victim.bin"}};
    for (const QStringList& names : cases) {
        entries.clear();
        for (const QString& name : names)
            add(name, 10);
        auto list = makeList();
        list->execute();
        EXPECT_EQ(list->m_state, TaskSpecification::TASK_FAILED) << names.join(' ').toStdString();
        const QString refused = names.at(2); // the link
        EXPECT_EQ(lines(), QStringList{QString("Refusing to download '%1': the path leads out of its folder").arg(refused)});
    }
    EXPECT_EQ(readAll(outside.filePath("victim.bin")), QByteArray("precious"));
    drainEvents();
    EXPECT_EQ(server->requestCount(), 0);
}

// A cancel while the download threads are writing the files stops every
// transfer before it returns: no partial file is left, none comes back, and
// the connections are given up.
TEST_F(DownloadListTest, CancelWhileThreadsWriteStopsEveryTransfer)
{
    for (int i = 0; i < 4; ++i)
        add(QString("d/f%1.bin").arg(i), 300000);
    config.m_streams = 4;
    serveWith(firstAttemptBreaks(200000, false));
    auto list = makeList();
    list->execute();
    // (The manager and the file's buffer may hold a few kilobytes of it.)
    ASSERT_TRUE(waitFor([&] { return allAtLeast(150000); }));
    list->cancel();
    EXPECT_TRUE(list->hasEnded());
    EXPECT_NE(list->m_state, TaskSpecification::TASK_FINISHED);
    expectStoppedWithoutFiles();
    EXPECT_EQ(server->requestCount(), 4);
}

// A reset while the download threads write stops every transfer before it
// returns and removes its partial file, for the list and for one file task:
// nothing is written from then on, and the next run fetches each file whole.
TEST_F(DownloadListTest, ResetWhileThreadsWriteStopsEveryTransfer)
{
    for (bool wholeList : {true, false}) {
        SCOPED_TRACE(wholeList);
        entries.clear();
        files.clear();
        for (int i = 0; i < 3; ++i)
            add(QString("r%1/f%2.bin").arg(wholeList).arg(i), 100000);
        config.m_streams = 3;
        serveWith(firstAttemptBreaks(30000, false));
        auto list = makeList();
        list->execute();
        ASSERT_TRUE(waitFor([&] { return allHeardOf(list.get(), 20000); }));
        if (!wholeList) {
            TaskSpecification* file = list->m_subtasks.first();
            file->reset();
            EXPECT_EQ(file->m_state, TaskSpecification::TASK_IDLE);
            EXPECT_FALSE(QFile::exists(dir.filePath(entries[0].name)));
            EXPECT_TRUE(QFile::exists(dir.filePath(entries[1].name)));
        }
        list->reset();
        EXPECT_EQ(list->m_state, TaskSpecification::TASK_IDLE);
        expectStoppedWithoutFiles();
        EXPECT_EQ(runToEnd(list.get()), TaskSpecification::TASK_FINISHED) << lines().join(" | ").toStdString();
        for (const DownloadEntry& e : entries)
            EXPECT_EQ(readAll(dir.filePath(e.name)), content(e.name, int(e.size))) << e.name.toStdString();
        EXPECT_EQ(server->requestCount(), 6);
    }
}

// A failed attempt on a download thread removes its partial file, and the
// next attempt starts from the first byte: after a connection that breaks
// off, and after a stall that the sixteenth poll without news declares.
TEST_F(DownloadListTest, FailedAttemptOnAThreadStartsAgainFromTheFirstByte)
{
    for (bool stall : {false, true}) {
        SCOPED_TRACE(stall);
        entries.clear();
        files.clear();
        const QString name = stall ? "stalled.bin" : "broken.bin";
        add(name, 50000);
        serveWith(firstAttemptBreaks(20000, !stall));
        auto list = makeList();
        list->execute();
        if (stall) {
            // Waits without polling (a poll counts towards the stall) until the
            // task has heard of the bytes written.
            ASSERT_TRUE(waitFor([&] { return heardOf(list.get(), 0) == 20000; }));
            for (int i = 0; i < DownloadTaskSpecification::kStallPolls - 1; ++i) {
                quint64 received = 0, total = 0, delta = 0;
                bool active = false;
                list->getDownloadProgress(&received, &total, &delta, &active);
                EXPECT_TRUE(active) << i;
            }
            quint64 received = 0, total = 0, delta = 0;
            bool active = false;
            list->getDownloadProgress(&received, &total, &delta, &active);
            EXPECT_TRUE(lines().contains("file client/" + name + " timed out"));
        }
        ASSERT_TRUE(waitFor([&] { return list->hasEnded(); }));
        EXPECT_EQ(list->m_state, TaskSpecification::TASK_FINISHED) << lines().join(" | ").toStdString();
        EXPECT_EQ(readAll(dir.filePath(name)), content(name, 50000));
        EXPECT_EQ(lines().filter("Downloading client/" + name).size(), 2) << lines().join(" | ").toStdString();
        EXPECT_GE(server->requestCount(), 2);
    }
}

// A receiver of a file's progress may cancel the list while the task takes in
// what a download thread reported, the end of a transfer included: the
// transfer is dropped with its file, whole or not, and the list ends once.
TEST_F(DownloadListTest, CancelFromAProgressReportDropsTheFile)
{
    for (int size : {100, 3000, 200000}) {
        SCOPED_TRACE(size);
        entries.clear();
        files.clear();
        add(QString("c%1.bin").arg(size), size);
        serve();
        auto list = makeList();
        QSignalSpy ended(list.get(), &TaskSpecification::canceled);
        QObject::connect(list.get(), &TaskSpecification::updateProgress, [&](qreal progress) {
            if (progress > 0 && list->isRunning())
                list->cancel();
        });
        list->execute();
        ASSERT_TRUE(waitFor([&] { return list->hasEnded(); }));
        drainEvents();
        EXPECT_EQ(ended.count(), 1);
        EXPECT_FALSE(QFile::exists(dir.filePath(entries[0].name)));
    }
}

// Threads in this process, as the system counts them.
int threadCount()
{
    return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// A list destroyed while its threads write (the engine ends mid-download)
// stops its transfers and joins its threads before it is gone; the files it
// was writing stay as they were, untouched from then on.
TEST_F(DownloadListTest, ListDestroyedMidDownloadStopsAndJoinsItsThreads)
{
    for (int i = 0; i < 3; ++i)
        add(QString("f%1.bin").arg(i), 100000);
    config.m_streams = 3;
    serveWith(firstAttemptBreaks(30000, false));
    const int before = threadCount();
    auto list = makeList();
    list->execute();
    ASSERT_TRUE(waitFor([&] { return allHeardOf(list.get(), 20000); }));
    EXPECT_GT(threadCount(), before);
    list.reset();
    QList<qint64> sizes;
    for (const DownloadEntry& e : entries) {
        sizes.append(QFileInfo(dir.filePath(e.name)).size());
        EXPECT_GE(sizes.last(), 20000) << e.name.toStdString(); // all that was written, flushed
    }
    EXPECT_TRUE(waitFor([&] { return server->inFlight() == 0; }));
    EXPECT_TRUE(waitFor([&] { return threadCount() <= before; })) << threadCount() << " > " << before;
    server->dropStalled();
    drainEvents();
    for (int i = 0; i < entries.size(); ++i)
        EXPECT_EQ(QFileInfo(dir.filePath(entries[i].name)).size(), sizes[i]);
    EXPECT_EQ(server->requestCount(), 3);
}

// A download thread that cannot be started (the system's thread limit) is
// left out: the list runs on the threads that did start, or on this thread
// when none did, instead of waiting for a thread that never runs.
TEST_F(DownloadListTest, ThreadsThatCannotStartAreLeftOut)
{
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        entries.clear();
        files.clear();
        for (int i = 0; i < 4; ++i)
            add(QString("t%1/f%2.bin").arg(failing).arg(i), 20000);
        config.m_streams = 2;
        serve();
        auto list = makeList();
        {
            ThreadStartFailure noThreads(failing);
            list->execute();
            EXPECT_EQ(ThreadStartFailure::left(), 0);
        }
        ASSERT_TRUE(waitFor([&] { return list->hasEnded(); }));
        EXPECT_EQ(list->m_state, TaskSpecification::TASK_FINISHED) << lines().join(" | ").toStdString();
        for (const DownloadEntry& e : entries)
            EXPECT_EQ(readAll(dir.filePath(e.name)), content(e.name, int(e.size))) << e.name.toStdString();
    }
}

// The download threads' managers carry the proxy of the manager the list is
// given (the engine's): every request goes through it.
TEST_F(DownloadListTest, ThreadsUseTheProxyOfTheGivenManager)
{
    add("p/one.bin", 3000);
    add("p/two.bin", 4000);
    const auto byPath = files;
    TestHttpServer proxy([byPath](const HttpRequest& request) {
        // Through a proxy the request names the whole URL.
        const int path = request.path.indexOf("/815/");
        return path > 0 && request.path.startsWith("http://")
                   ? HttpResponse::ok(byPath.value(request.path.mid(path)))
                   : HttpResponse::notFound();
    });
    // Nothing listens there; only the proxy can answer.
    useUpdateServer(&config, "http://127.0.0.1:9/");
    nam.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
    auto list = makeList();
    EXPECT_EQ(runToEnd(list.get()), TaskSpecification::TASK_FINISHED) << lines().join(" | ").toStdString();
    EXPECT_EQ(proxy.requestCount(), 2);
    for (const QByteArray& path : proxy.requestedPaths())
        EXPECT_TRUE(path.startsWith("http://127.0.0.1:9/815/client/p/")) << path.toStdString();
}

TEST_F(DownloadListTest, SafePathRule)
{
    struct Case { const char* path; bool ok; };
    const Case cases[] = {
        {"a.bin", true}, {"a/b/c.bin", true}, {"./a.bin", true}, {"a..b/c", true},
        {"", false}, {"/a", false}, {"..", false}, {"a/..", false}, {"a//b", false}, {"a/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DownloadFileTaskSpecification::isSafeRelativePath(c.path), c.ok) << c.path;
}

} // namespace
