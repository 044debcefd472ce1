#include "downloadworkers.h"

#include "consistencycheck.h"
#include "downloadworker.h"

DownloadWorkers::DownloadWorkers(const QNetworkAccessManager* like, int threads)
{
    QM7_CHECK(threads >= 1);
    // The threads make their managers side by side; a transfer waits only
    // for its own thread's.
    for (int i = 0; i < threads; ++i) {
        m_workers.push_back(std::make_unique<DownloadWorker>(like));
        m_workers.back()->start();
    }
}

DownloadWorkers::~DownloadWorkers() = default; // each worker quits and joins its thread

DownloadWorker* DownloadWorkers::acquire()
{
    DownloadWorker* least = m_workers.front().get();
    for (const auto& worker : m_workers)
        if (worker->m_load < least->m_load)
            least = worker.get();
    ++least->m_load;
    return least;
}

void DownloadWorkers::release(DownloadWorker* worker)
{
    QM7_CHECK(worker->m_load > 0);
    --worker->m_load;
}
