/*
 * Runs an event loop on a thread whose network manager lives on that thread's own stack. The UI
 * thread learns the manager's address through an atomic and a semaphore, and gives finished
 * transfers back through a locked list.
 */
#include "downloadworker.h"

#include "threadhandover.h"

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkAccessManager>

DownloadWorker::DownloadWorker(const QNetworkAccessManager* like)
    : m_proxy(like->proxy())
    , m_redirectPolicy(like->redirectPolicy())
    , m_strictTransportSecurity(like->isStrictTransportSecurityEnabled())
{
    setObjectName(QStringLiteral("download"));
}

DownloadWorker::~DownloadWorker()
{
    quit();
    wait();
    takeOver(this);
    deleteRetired(); // none unless the thread never ran: it deletes them itself
}

void DownloadWorker::retire(QObject* transfer)
{
    handOver(transfer);
    std::lock_guard<std::mutex> lock(m_retiredLock);
    m_retired.push_back(transfer);
}

void DownloadWorker::deleteRetired()
{
    std::vector<QObject*> retired;
    {
        std::lock_guard<std::mutex> lock(m_retiredLock);
        retired.swap(m_retired);
    }
    for (QObject* transfer : retired) {
        takeOver(transfer);
        delete transfer;
    }
}

QNetworkAccessManager* DownloadWorker::manager()
{
    if (!m_made) {
        // run releases the semaphore once, so only the first call may acquire it; later calls
        // answer from m_made.
        m_ready.acquire();
        m_made = m_nam.load();
    }
    return m_made;
}

void DownloadWorker::run()
{
    {
        QNetworkAccessManager nam;
        nam.setProxy(m_proxy);
        nam.setRedirectPolicy(m_redirectPolicy);
        nam.setStrictTransportSecurityEnabled(m_strictTransportSecurity);
        m_nam = &nam;
        m_ready.release();
        exec();
        // Transfers whose deletion is still waiting go before the manager
        // whose replies they may name.
        deleteRetired();
        // Deleting a transfer leaves its reply to deleteLater. The loop has ended by now, so those
        // deletions are carried out here, while the manager still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_nam = nullptr;
    }
    handOver(this);
}
