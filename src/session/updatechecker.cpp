/*
 * Runs one version query: the request goes out on a downloader's thread, and the parsed reply
 * leaves as one signal carrying a hash from channel name to version. A failed transfer delivers an
 * empty body, which takes the same path through the parser. The checker schedules its own deletion
 * after emitting, so one object serves one query.
 */
#include "updatechecker.h"

#include <QNetworkRequest>
#include <QUrl>

#include <string>

#include "httpdownloader.h"
#include "platform.h"
#include "updateserverclient.h"

UpdateChecker::UpdateChecker(QObject* parent)
    : QObject(parent)
{
}

void UpdateChecker::checkForUpdates()
{
    std::string builtIn;
    getUpdateServerUrl(builtIn);
    const QUrl url(Platform::versionServerUrl(QString::fromStdString(builtIn)), QUrl::TolerantMode);
    auto* downloader = new HTTPDownloader(QNetworkRequest(url));
    // The signal is emitted on the downloader's thread, so this automatic connection queues the
    // slot onto the checker's own thread.
    connect(downloader, &HTTPDownloader::download_available, this, &UpdateChecker::on_updateCheckAvailable);
    downloader->start();
}

void UpdateChecker::on_updateCheckAvailable(QByteArray body)
{
    VersionsResult result;
    const int code = parseVersions(body.constData(), body.size(), result);

    UpdateVersions versions;
    if (code == PARSE_VERSIONS_OK) {
        for (const std::string& name : result.channelNames) {
            const QString key = QString::fromStdString(name);
            // The first entry of a repeated channel name wins.
            if (versions.contains(key))
                continue;
            // Unsigned, so the decimal text never carries a minus sign.
            const quint32 number = quint32(result.getVersionNumber(name));
            versions.insert(key, qMakePair(QString::number(number), QString::fromStdString(result.getVersionString(name))));
        }
    }
    emit update_available(versions);
    deleteLater();
}

QPair<QString, QString> UpdateChecker::getChannelVersion(const UpdateVersions& versions, int channel)
{
    static const char* const names[] = {"stable", "beta", "alpha"};
    if (channel < 0 || channel > 2)
        return {};
    return versions.value(QString::fromLatin1(names[channel]));
}
