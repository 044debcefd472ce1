#pragma once

#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <mutex>
#include <vector>

class QNetworkAccessManager;

// A download thread: an event loop with a network manager of its own, set up
// like the manager it was made from (proxy, redirect policy, strict transport
// security). Transfers (DownloadTransfer) are moved to it and use its manager.
// A manager of its own also has connections of its own, beyond the few that
// one manager opens to one host.
//
// Made, started and ended (quit and joined by the destructor) on the UI
// thread; the manager is made and destroyed on the thread itself, after the
// transfers still waiting for their deletion there.
class DownloadWorker : public QThread
{
    Q_OBJECT
public:
    explicit DownloadWorker(const QNetworkAccessManager* like);
    ~DownloadWorker() override;

    // The thread's manager, to be used on the thread only; the first call
    // waits until the thread has made it. start() first.
    QNetworkAccessManager* manager();

    // Takes a transfer that is done with its file (it has ended, or was
    // stopped) for deletion on the thread: at the start of the thread's next
    // transfer, or when the thread ends. Letting a transfer go then costs no
    // wake-up of the thread of its own. UI thread.
    void retire(QObject* transfer);
    // Deletes the transfers retired so far; on the thread only (or after it).
    void deleteRetired();

    // Transfers handed to this thread and not yet given back; UI thread only.
    int m_load = 0;

protected:
    void run() override;

private:
    const QNetworkProxy m_proxy;
    const QNetworkRequest::RedirectPolicy m_redirectPolicy;
    const bool m_strictTransportSecurity;
    std::atomic<QNetworkAccessManager*> m_nam{nullptr};
    QSemaphore m_ready;
    QNetworkAccessManager* m_made = nullptr; // m_nam once waited for; UI thread only
    std::mutex m_retiredLock; // a lock the thread sanitizer sees, unlike Qt's
    std::vector<QObject*> m_retired;
};
