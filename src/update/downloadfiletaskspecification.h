#pragma once

#include <QString>

#include <memory>

#include "composedtaskspecification.h"
#include "downloadentry.h"

class CheckSignatureTaskSpecification;
class Configuration;
class DownloadWorkers;
class QNetworkAccessManager;

// Downloads one entry of the download list into the working folder and then
// checks its SHA-512 digest; a mismatch fails the task.
class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileTaskSpecification(const DownloadEntry& entry, QNetworkAccessManager* nam,
                                  Configuration* cfg, QObject* parent, qreal weight);

    // Whether a relative path from the product ini stays inside the folder it
    // is joined to, by its text: not empty, not absolute, no empty or ".."
    // component. *reason says why not.
    static bool isSafeRelativePath(const QString& path, QString* reason = nullptr);
    // The same, and no link that already stands on the way below base (the
    // file itself included) leads out of base.
    static bool staysInside(const QString& base, const QString& path, QString* reason = nullptr);
    // The same with base's canonical path already known (empty when base does
    // not exist yet), for a caller that checks many paths below one base.
    static bool staysInside(const QString& base, const QString& canonicalBase, const QString& path,
                            QString* reason);
    // The message for a refused path.
    static QString unsafePathMessage(const QString& path, const QString& reason);
    // The entry's listed size as a signed byte count; a listed size beyond
    // that range counts as the largest one.
    static qint64 expectedSize(const DownloadEntry& entry);

    // The download list checks every path, links included, right before it
    // creates the folders and starts its files; a file task it made does not
    // check its own path a second time.
    void setPathChecked() { m_pathChecked = true; }
    // The download runs on these threads (the list's) instead of on the
    // manager's thread.
    void setWorkers(std::shared_ptr<DownloadWorkers> workers) { m_workers = std::move(workers); }

    DownloadEntry m_entry;
    QNetworkAccessManager* m_nam;
    Configuration* m_config;
    bool m_pathChecked = false;
    std::shared_ptr<DownloadWorkers> m_workers;

public slots:
    void execute() override;
    void reset() override;

    void onSigCheckDone(bool ok, CheckSignatureTaskSpecification* task);
};
