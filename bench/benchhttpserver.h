// A small, fast HTTP/1.1 file server on 127.0.0.1 for the download benchmark:
// every connection has a thread of its own and stays open for further
// requests (keep-alive), bodies come from memory in one write. It answers GET
// with 200 and the file, or 404; nothing else is understood. Fast enough that
// the clients, not the server, decide the figures.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class BenchHttpServer
{
public:
    // Serves files (path as requested, e.g. "/42/client/a.dat" -> bytes); the
    // map must not change while the server runs.
    explicit BenchHttpServer(const std::unordered_map<std::string, std::string>* files);
    ~BenchHttpServer();

    BenchHttpServer(const BenchHttpServer&) = delete;
    BenchHttpServer& operator=(const BenchHttpServer&) = delete;

    // Listens on a port the system chooses; false when that fails.
    bool start();
    void stop();
    int port() const { return m_port; }

    // Counters since the last resetCounters.
    long requests() const { return m_requests.load(); }
    long connections() const { return m_connections.load(); }
    int maxOpenConnections() const { return m_maxOpen.load(); }
    void resetCounters();

    // When the last request for a path arrived and when its answer was all
    // sent, in steady_clock nanoseconds, since the last resetCounters.
    struct Times
    {
        long long arrived = -1;
        long long sent = -1;
    };
    std::unordered_map<std::string, Times> times() const;

private:
    void acceptLoop();
    void serve(int fd);

    const std::unordered_map<std::string, std::string>* m_files;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Times> m_times;
    std::vector<std::thread> m_workers;
    std::vector<int> m_openFds;
    std::atomic<long> m_requests{0};
    std::atomic<long> m_connections{0};
    std::atomic<int> m_open{0};
    std::atomic<int> m_maxOpen{0};
};
