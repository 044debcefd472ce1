#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class Configuration;
class MainTaskSpecification;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Drives one update session: prepares it (cryptography, the previous session
// in update.ini, the working folder), runs the task tree, relays its progress,
// messages and errors, polls the download counters once a second (which also
// drives every download's stall watchdog), lets the user cancel and cleans up
// at the end. It also fetches the banner picture.
class UpdateEngine : public QObject
{
    Q_OBJECT
public:
    enum State { PRE_INIT = 0, POST_INIT = 1, RUNNING = 2, FINISHED = 3, CANCELED = 4 };

    // Largest banner picture accepted, in bytes.
    static constexpr qint64 kMaxBannerSize = 270000;

    UpdateEngine(Configuration* config, QObject* parent);
    ~UpdateEngine() override;

    bool initialize();
    bool startUpdate();
    void resetAfterCancel();
    bool isActive() const;
    void getBanner();

    // Remove what older versions of the updater left behind.
    static void removeOldFiles(const QString& dir);
    static void removeQt4Files(const QString& dir);

    // Whether dir is a working folder of this updater: a real folder (no
    // link) named "quillmore_temp_" + 0..999 directly in the private temporary
    // folder. update.ini may name any folder; only such a one is ever emptied
    // or removed, or taken over by a new session.
    static bool isSessionDir(const QString& dir);
    // Removes path: a file or link as itself, a folder with everything in it,
    // never descending through a link. True when nothing is left.
    static bool removeTree(const QString& path);

    // The banner cache files in the private temporary folder; empty when it
    // cannot be had.
    static QString bannerImageCachePath();
    static QString bannerLinkCachePath();

    int m_State;
    Configuration* p_Config;
    MainTaskSpecification* p_Task;
    QTimer* p_Timer;
    QNetworkAccessManager* p_Nam;
    QString m_BannerLink;
    QNetworkReply* p_BannerReply;
    // What has arrived of the banner picture in flight.
    QByteArray m_BannerData;

signals:
    void fatalError(QString text);
    void error(QString text);
    void updateProgress(qreal progress);
    void downloadProgress(qulonglong received, qulonglong total, qulonglong delta, bool active);
    void message(QString text);
    void updateFinished();
    void updateCanceled();
    void bannerFound(QByteArray data, QString link);

public slots:
    void cancelUpdate();
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();
    void onBannerFound(const QString& imageUrl, const QString& link);
    void onBannerDownloadFinished();
    void onBannermetaDataChanged();
    void onBannerDownloadProgress(qint64 received, qint64 total);
    void onBannerReadyRead();

private:
    void cleanup();
    void clearDirectory(const QString& dir);
    // Applies the proxy text of the configuration to the manager; false (and
    // the manager untouched) when the text is no valid URL.
    bool applyProxy();
    // Removes a previous session's folder (emptied first) from its parent.
    bool removeSessionDir(const QString& dir);
    // A previous session of version that is not continued: what its
    // replacement left done is undone, its folder emptied and removed.
    void discardSession(int version, const QString& dir, const QString& qm7dir);
    // Step one only: working folders of this installation's step two that no
    // update.ini names any more. The first of the target version is continued
    // (*dir and *qm7dir set, when still empty); every other one discarded.
    void takeOverInterruptedSessions(QString* dir, QString* qm7dir);
    void dropTask();
    // Undoes what a killed replacement in the working folder dir left done.
    void restoreInterruptedReplacement(const QString& dir, const QString& qm7dir);
    // The banner reply that sent the current signal, when it is the one in flight.
    QNetworkReply* currentBannerReply() const;
    void dropBannerReply(const char* reason, qint64 size);
};
