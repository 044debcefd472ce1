// Compares the download phase of a session with curl --parallel: the same
// files (a thousand by default, a few KB to a few hundred KB, in twenty
// folders) from the same loopback server, at the same parallelism. Our side
// is the real download list of a session (DownloadFileListTaskSpecification,
// every file checked against its SHA-512 digest, the engine's once-a-second
// poll running beside it); curl's side is one
// `curl --parallel --parallel-max N` over the same URLs. The two run in turn,
// each into a fresh folder, and each run prints both times and the ratio
// curl/ours (1 means as fast as curl, above 1 faster). A third side sends the
// same GETs through a bare QNetworkAccessManager and drops the bodies: the
// least that any download through the manager takes.
//
// usage: download_bench [--runs N] [--files N] [--streams N] [--keep]
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchhttpserver.h"
#include "configuration.h"
#include "downloadentry.h"
#include "downloadfilelisttaskspecification.h"
#include "downloadfiletaskspecification.h"
#include "filelogger.h"

extern char** environ;

namespace {

constexpr int kVersion = 42;
// The engine polls the downloads this often (progress and stall watchdog).
constexpr int kEnginePollMs = 1000;

struct Options
{
    int runs = 5;
    int files = 1000;
    int streams = 8;
    bool keep = false;
};

// Where a file's time in its stream goes, medians over the files in ms: from
// the start of its download to the request's arrival at the server, the
// server's answer until its last byte is sent, from there to the end of the
// download (the last piece read and written, the file closed, the task told),
// and the digest check with the hand-overs around it up to the end of the
// file's task; and how many of the streams were busy on average.
struct Phases
{
    double toRequest = 0;
    double serving = 0;
    double toDownloadDone = 0;
    double check = 0;
    double busyStreams = 0;
    double firstRequest = 0; // ms from the start of the list
};

struct Side
{
    Phases phases; // ours only
    double seconds = 0;
    double mainThreadCpu = 0; // seconds the UI thread was busy (ours only)
    long requests = 0;
    long connections = 0;
    int maxOpen = 0;
    bool ok = false;
};

// Sizes as an update of a desktop client has them: mostly small resources,
// a quarter of middling ones, a few large libraries.
std::vector<size_t> fileSizes(int count)
{
    std::mt19937 random(20261219);
    std::vector<size_t> sizes;
    for (int i = 0; i < count; ++i) {
        const unsigned kind = random() % 100;
        if (kind < 70)
            sizes.push_back(1024 + random() % (16 * 1024));
        else if (kind < 95)
            sizes.push_back(16 * 1024 + random() % (112 * 1024));
        else
            sizes.push_back(128 * 1024 + random() % (384 * 1024));
    }
    return sizes;
}

std::string randomBytes(std::mt19937_64& random, size_t size)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t word = random();
        std::memcpy(&out[i], &word, std::min<size_t>(8, size - i));
    }
    return out;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec / 1e9;
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Every file of the list is in dir with its full size.
bool allThere(const QString& dir, const QList<DownloadEntry>& entries)
{
    for (const DownloadEntry& e : entries)
        if (QFileInfo(dir + "/" + e.name).size() != qint64(e.size))
            return false;
    return true;
}

// Makes baseUrl the update base URL, through the "Channel" group of an
// update.ini in a configuration folder of our own.
void useServer(Configuration* config, const QString& configDir, const QString& baseUrl)
{
    {
        QSettings ini(configDir + "/update.ini", QSettings::IniFormat);
        ini.setValue("Channel/alpha", baseUrl);
    }
    qputenv("QM7_CONFIG_DIR", configDir.toUtf8());
    config->getUpdateChannel();
    config->m_versionNumber = kVersion;
}

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When each file's download started and ended and when its task ended, by
// the path it is served under (steady_clock ns).
struct FileTimes
{
    long long start = -1, downloaded = -1, done = -1;
};

Phases phasesOf(const QHash<QString, FileTimes>& files,
                const std::unordered_map<std::string, BenchHttpServer::Times>& served,
                long long listStart, long long span)
{
    std::vector<double> toRequest, serving, toDownloadDone, check;
    double busy = 0;
    long long first = -1;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const FileTimes& f = it.value();
        const auto s = served.find(it.key().toStdString());
        if (f.start < 0 || f.downloaded < 0 || f.done < 0 || s == served.end())
            continue;
        toRequest.push_back((s->second.arrived - f.start) / 1e6);
        serving.push_back((s->second.sent - s->second.arrived) / 1e6);
        toDownloadDone.push_back((f.downloaded - s->second.sent) / 1e6);
        check.push_back((f.done - f.downloaded) / 1e6);
        busy += double(f.done - f.start);
        if (first < 0 || f.start < first)
            first = f.start;
    }
    Phases p;
    p.toRequest = medianOf(toRequest);
    p.serving = medianOf(serving);
    p.toDownloadDone = medianOf(toDownloadDone);
    p.check = medianOf(check);
    p.busyStreams = span > 0 ? busy / double(span) : 0;
    p.firstRequest = first < 0 ? 0 : (first - listStart) / 1e6;
    return p;
}

Side runOurs(QList<DownloadEntry>* entries, Configuration* config, const QString& dir,
             BenchHttpServer* server)
{
    Side side;
    QDir().mkpath(dir);
    config->m_tempDir = dir;
    server->resetCounters();
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy); // as the engine does without a proxy in update.ini
    DownloadFileListTaskSpecification list(entries, &nam, config, nullptr, 0.4);
    QEventLoop loop;
    QObject::connect(&list, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(&list, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    QTimer poll;
    poll.setInterval(kEnginePollMs);
    QObject::connect(&poll, &QTimer::timeout, [&list] {
        quint64 received = 0, total = 0, delta = 0;
        bool active = false;
        list.getDownloadProgress(&received, &total, &delta, &active);
    });
    // A download says when it starts and ends ("Downloading X", "Downloading
    // X finished"); the file's task ends after its check.
    QHash<QString, FileTimes> fileTimes;
    const QString versionPath = "/" + QString::number(kVersion) + "/";
    const QString starts = QStringLiteral("Downloading ");
    const QString ends = QStringLiteral(" finished");
    QObject::connect(&list, &TaskSpecification::message, [&](const QString& text) {
        if (!text.startsWith(starts))
            return;
        const long long now = nowNs();
        if (text.endsWith(ends))
            fileTimes[versionPath + text.mid(starts.size(), text.size() - starts.size() - ends.size())]
                .downloaded = now;
        else
            fileTimes[versionPath + text.mid(starts.size())].start = now;
    });
    const double cpuBefore = threadCpuSeconds();
    QElapsedTimer clock;
    const long long listStart = nowNs();
    clock.start();
    poll.start();
    list.execute();
    // The files' tasks exist now; the first ones have started.
    for (TaskSpecification* task : list.m_subtasks) {
        auto* file = static_cast<DownloadFileTaskSpecification*>(task);
        const QString path = versionPath + file->m_entry.section + "/" + file->m_entry.name;
        QObject::connect(file, &TaskSpecification::finished,
                         [&fileTimes, path] { fileTimes[path].done = nowNs(); });
    }
    if (!list.hasEnded())
        loop.exec();
    side.seconds = clock.nsecsElapsed() / 1e9;
    side.mainThreadCpu = threadCpuSeconds() - cpuBefore;
    side.phases = phasesOf(fileTimes, server->times(), listStart, clock.nsecsElapsed());
    poll.stop();
    side.ok = list.m_state == TaskSpecification::TASK_FINISHED && allThere(dir, *entries);
    side.requests = server->requests();
    side.connections = server->connections();
    side.maxOpen = server->maxOpenConnections();
    return side;
}

Side runCurl(const QList<DownloadEntry>& entries, const QString& dir, int streams,
             BenchHttpServer* server)
{
    Side side;
    QDir().mkpath(dir);
    const QString configPath = dir + ".curlrc";
    {
        QFile config(configPath);
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return side;
        for (const DownloadEntry& e : entries) {
            config.write("url = \"" + (Configuration::getUpdateBaseUrl() + QString::number(kVersion)
                                       + "/" + e.section + "/" + e.name).toUtf8()
                         + "\"\n");
            config.write("output = \"" + (dir + "/" + e.name).toUtf8() + "\"\n");
        }
    }
    const std::string maxText = std::to_string(streams);
    const std::string configText = configPath.toStdString();
    std::vector<const char*> argv = {"curl", "--parallel", "--parallel-max", maxText.c_str(),
                                     "--silent", "--no-progress-meter", "--show-error", "--fail",
                                     "--create-dirs",
                                     "--config", configText.c_str(), nullptr};
    server->resetCounters();
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ)
        != 0) {
        std::fprintf(stderr, "download_bench: cannot start curl (WITH_BENCH_PEERS=1 scripts/install-deps)\n");
        return side;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    side.seconds = clock.nsecsElapsed() / 1e9;
    side.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && allThere(dir, entries);
    side.requests = server->requests();
    side.connections = server->connections();
    side.maxOpen = server->maxOpenConnections();
    QFile::remove(configPath);
    return side;
}

// The same GETs through a bare network manager, as many at once as the list
// runs, each body read and dropped: no files, no digests, no tasks. What any
// download built on the manager needs at least.
Side runBareManager(const QList<DownloadEntry>& entries, int streams, BenchHttpServer* server)
{
    Side side;
    server->resetCounters();
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    QEventLoop loop;
    int next = 0;
    int done = 0;
    bool ok = true;
    std::function<void()> startNext = [&] {
        if (next >= entries.size())
            return;
        const DownloadEntry& e = entries[next++];
        QNetworkRequest request(QUrl(Configuration::getUpdateBaseUrl() + QString::number(kVersion)
                                     + "/" + e.section + "/" + e.name));
        QNetworkReply* reply = nam.get(request);
        const qint64 expected = qint64(e.size);
        auto received = std::make_shared<qint64>(0);
        QObject::connect(reply, &QNetworkReply::readyRead,
                         [reply, received] { *received += reply->readAll().size(); });
        QObject::connect(reply, &QNetworkReply::finished, [&, reply, received, expected] {
            *received += reply->readAll().size();
            ok = ok && reply->error() == QNetworkReply::NoError && *received == expected;
            reply->deleteLater();
            if (++done == entries.size())
                loop.quit();
            else
                startNext();
        });
    };
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < streams; ++i)
        startNext();
    if (done < entries.size())
        loop.exec();
    side.seconds = clock.nsecsElapsed() / 1e9;
    side.ok = ok;
    side.requests = server->requests();
    side.connections = server->connections();
    side.maxOpen = server->maxOpenConnections();
    return side;
}

bool parse(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](int* out) {
            if (i + 1 >= argc)
                return false;
            *out = std::atoi(argv[++i]);
            return *out > 0;
        };
        if (arg == "--runs") {
            if (!number(&options->runs))
                return false;
        } else if (arg == "--files") {
            if (!number(&options->files))
                return false;
        } else if (arg == "--streams") {
            if (!number(&options->streams))
                return false;
        } else if (arg == "--keep") {
            options->keep = true;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: download_bench [--runs N] [--files N] [--streams N] [--keep]\n");
        return 2;
    }
    // The program's own handler, installed as a session installs it: without
    // the log marker, the per-file debug lines are not even formatted and the
    // others are dropped.
    FileLogger::install();
    QCoreApplication app(argc, argv);

    QTemporaryDir root;
    root.setAutoRemove(!options.keep);
    if (!root.isValid()) {
        std::fprintf(stderr, "download_bench: no temporary folder\n");
        return 1;
    }

    std::unordered_map<std::string, std::string> files;
    QList<DownloadEntry> entries;
    std::mt19937_64 random(42);
    const std::vector<size_t> sizes = fileSizes(options.files);
    qint64 totalBytes = 0;
    for (int i = 0; i < options.files; ++i) {
        DownloadEntry e;
        e.section = "client";
        e.name = QString::asprintf("Contents/Resources/part%02d/file%04d.bin", i % 20, i);
        std::string bytes = randomBytes(random, sizes[size_t(i)]);
        e.hash = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray::fromRawData(bytes.data(), int(bytes.size())),
                                     QCryptographicHash::Sha512)
                .toHex());
        e.size = bytes.size();
        totalBytes += qint64(bytes.size());
        files.emplace(("/" + QString::number(kVersion) + "/" + e.section + "/" + e.name).toStdString(),
                      std::move(bytes));
        entries.append(e);
    }

    BenchHttpServer server(&files);
    if (!server.start()) {
        std::fprintf(stderr, "download_bench: the server cannot listen on 127.0.0.1\n");
        return 1;
    }
    Configuration config;
    config.m_streams = options.streams;
    QDir().mkpath(root.filePath("config"));
    useServer(&config, root.filePath("config"),
              QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));

    std::printf("download phase: %d files, %.1f MB, streams %d, loopback keep-alive server\n"
                "(ours UI %%: share of the time the UI thread was busy; conns: connections "
                "opened (most open at once);\n QNAM: the same GETs through a bare network "
                "manager, bodies dropped, no files or digests)\n",
                options.files, totalBytes / 1e6, options.streams);
    std::printf("%-4s %8s %8s %10s %10s %14s %14s %8s %10s\n", "run", "ours s", "curl s",
                "curl/ours", "ours UI %", "ours conns", "curl conns", "QNAM s", "curl/QNAM");
    std::vector<double> ours, curls, bare, ratios;
    bool allOk = true;
    for (int run = 1; run <= options.runs; ++run) {
        const QString base = root.filePath(QString::number(run));
        const Side a = runOurs(&entries, &config, base + "-ours", &server);
        const Side b = runCurl(entries, base + "-curl", options.streams, &server);
        const Side c = runBareManager(entries, options.streams, &server);
        allOk = allOk && a.ok && b.ok && c.ok;
        ours.push_back(a.seconds);
        curls.push_back(b.seconds);
        bare.push_back(c.seconds);
        ratios.push_back(b.seconds / a.seconds);
        const bool oneRequestEach = a.requests == options.files && b.requests == options.files
                                    && c.requests == options.files;
        std::printf("%-4d %8.3f %8.3f %10.2f %10.0f %8ld (%2d) %8ld (%2d) %8.3f %10.2f%s%s%s\n", run,
                    a.seconds, b.seconds, b.seconds / a.seconds, 100 * a.mainThreadCpu / a.seconds,
                    a.connections, a.maxOpen, b.connections, b.maxOpen, c.seconds,
                    b.seconds / c.seconds, a.ok ? "" : "  ours FAILED", b.ok ? "" : "  curl FAILED",
                    c.ok ? "" : "  manager FAILED");
        std::printf("     ours per file (median ms): start to request at the server %.2f, served "
                    "%.2f, last byte to download done %.2f, digest check %.2f;\n     streams busy "
                    "%.1f of %d; first download %.1f ms after the start\n",
                    a.phases.toRequest, a.phases.serving, a.phases.toDownloadDone, a.phases.check,
                    a.phases.busyStreams, options.streams, a.phases.firstRequest);
        if (!oneRequestEach)
            std::printf("     (a side sent more requests than there are files)\n");
        std::fflush(stdout);
        if (!options.keep) {
            QDir(base + "-ours").removeRecursively();
            QDir(base + "-curl").removeRecursively();
        }
    }
    std::printf("%-4s %8.3f %8.3f %10.2f %41.3f %10.2f   (medians; MB/s ours %.0f, curl %.0f)\n",
                "med", medianOf(ours), medianOf(curls), medianOf(ratios), medianOf(bare),
                medianOf(curls) / medianOf(bare), totalBytes / 1e6 / medianOf(ours),
                totalBytes / 1e6 / medianOf(curls));
    if (options.keep)
        std::printf("files kept in %s\n", qPrintable(root.path()));
    server.stop();
    return allOk ? 0 : 1;
}
