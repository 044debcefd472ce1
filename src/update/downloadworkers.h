#pragma once

#include <memory>
#include <vector>

class DownloadWorker;
class QNetworkAccessManager;

// The download threads of one download list, all set up like the engine's
// manager. Each file's transfer goes to the thread with the fewest transfers
// at that moment. Shared by the list and its downloads (std::shared_ptr): the
// last of them to go quits and joins the threads, so no thread outlives the
// tasks, and no task the threads it uses. UI thread only.
class DownloadWorkers
{
public:
    DownloadWorkers(const QNetworkAccessManager* like, int threads);
    ~DownloadWorkers();

    DownloadWorkers(const DownloadWorkers&) = delete;
    DownloadWorkers& operator=(const DownloadWorkers&) = delete;

    // The thread for the next transfer; give it back with release when the
    // transfer is over.
    DownloadWorker* acquire();
    void release(DownloadWorker* worker);

    int size() const { return int(m_workers.size()); }

private:
    std::vector<std::unique_ptr<DownloadWorker>> m_workers;
};
