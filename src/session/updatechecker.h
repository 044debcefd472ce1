#pragma once

#include <QByteArray>
#include <QObject>
#include <QPair>
#include <QString>

#include "updateversions.h"

// Asks the version server once for every channel's current version. Deletes
// itself after it has answered.
class UpdateChecker : public QObject
{
    Q_OBJECT

public:
    explicit UpdateChecker(QObject* parent);

    // Starts the query on a downloader thread; returns at once.
    void checkForUpdates();

    // The (number, string) entry of channel 0 "stable", 1 "beta" or 2 "alpha";
    // a pair of empty strings for another channel or a missing entry.
    static QPair<QString, QString> getChannelVersion(const UpdateVersions& versions, int channel);

signals:
    // Emitted once per answered query; an empty hash when the query failed.
    void update_available(UpdateVersions versions);

public slots:
    void on_updateCheckAvailable(QByteArray body);
};
