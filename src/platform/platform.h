#pragma once

#include <QString>

// What the updater needs from the operating system beyond Qt: the private
// temporary folder, the folder of its own application bundle and the network
// endpoints. Every place that the updater calls "the temporary folder" means
// Platform::tempRoot(), never the shared system folder itself.
class Platform
{
public:
    Platform() = delete;

    // The per-user private temporary folder: "qm7-" + the user id inside the
    // system temporary folder (QDir::tempPath, which honours TMPDIR). Created
    // with mode 0700 when missing; refused when it is a link, no folder or
    // owned by another user, in which case the result is empty and *error
    // (when given) says why. A folder of ours with any other mode (open to
    // others, or short of the owner's bits after a strict umask) is set back
    // to 0700.
    static QString tempRoot(QString* error = nullptr);

    // The folder of the running executable (QCoreApplication::applicationDirPath),
    // or the folder set with setApplicationDir.
    static QString applicationDir();
    // Makes applicationDir return dir instead; an empty dir restores the real one.
    // Used by tests to place the updater inside a fake bundle tree.
    static void setApplicationDir(const QString& dir);

    // Whether appDir has the updater's bundle layout, that is ends in
    // SharedSupport/update.app/Contents/MacOS, either inside the client's
    // bundle (step one) or inside a working folder (step two). Only then do the
    // folders derived from it belong to an installation that the updater may
    // write to.
    static bool isUpdaterBundleDir(const QString& appDir);
    // isUpdaterBundleDir(applicationDir()).
    static bool hasUpdaterBundleLayout();
    // Whether the program file at path is being run by some process (the
    // system refuses to open it for writing); false when it is not there.
    // Nothing is written.
    static bool isProgramRunning(const QString& path);

    // The version server's URL: QM7_VERSION_SERVER_URL when set, else
    // builtInUrl (the version-server client's own URL, which the caller has).
    static QString versionServerUrl(const QString& builtInUrl);
    // The default base URL of the update files, always ending in "/":
    // QM7_UPDATE_BASE_URL when set, else the built-in updater-image server.
    static QString defaultUpdateBaseUrl();
    // The banner server: QM7_BANNER_HOST and QM7_BANNER_PORT when set (a port
    // that is no number from 1 to 65535 is ignored), else the built-in host
    // and port 2009.
    static QString bannerHost();
    static quint16 bannerPort();
};
