#include "downloadworkers.h"

#include "consistencycheck.h"
#include "downloadworker.h"

#include <QDebug>

DownloadWorkers::DownloadWorkers(const QNetworkAccessManager* like, int threads)
{
    QM7_CHECK(threads >= 1);
    // The threads make their managers side by side; a transfer waits only
    // for its own thread's.
    for (int i = 0; i < threads; ++i) {
        auto worker = std::make_unique<DownloadWorker>(like);
        worker->start();
        // A thread that the system refuses (its thread limit reached) never
        // runs: a transfer handed to it would wait for its manager for good.
        if (worker->isRunning())
            m_workers.push_back(std::move(worker));
        else
            qWarning() << "A download thread could not be started";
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
