#pragma once

#include <QHash>
#include <QList>

#include <memory>

#include "composedtaskspecification.h"
#include "downloadentry.h"

class Configuration;
class DownloadWorkers;
class QNetworkAccessManager;

// Downloads every entry of the session's download list into the working
// folder, as many at once as the configured number of streams, each checked
// against its digest. Any failure fails the list and aborts the downloads
// still in flight.
//
// The transfers run on a few download threads of the list's own, each with a
// network manager set up like the one given (its proxy included), so that
// the UI thread only hears of the files' ends and progress. The threads go
// with the list and its files.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileListTaskSpecification(QList<DownloadEntry>* list, QNetworkAccessManager* nam,
                                      Configuration* cfg, QObject* parent, qreal weight);

    QList<DownloadEntry>* m_list;
    QNetworkAccessManager* m_nam;
    Configuration* m_config;
    qint64 m_totalBytes;

    // Download threads at most, however many streams: up to there each
    // stream has a thread (and a manager) of its own, which keeps each
    // file's hand-overs from waiting for another file's on the same thread.
    static constexpr int kMaxThreads = 8;

public slots:
    void execute() override;
    void reset() override;
    void getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active) override;
    void connectSubtask(TaskSpecification* subtask) override;

private:
    void onFileProgress(TaskSpecification* file, qreal progress);
    bool checkPaths();
    bool createDownloadDirs();

    // The files' progress as last reported, and its sum: the list has one
    // child per file, and summing all of them on every report of one would
    // cost more than the reading that caused it.
    QHash<TaskSpecification*, qreal> m_fileProgress;
    qreal m_progressSum = 0;
    std::shared_ptr<DownloadWorkers> m_workers;
};
