#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "updateversions.h"

// The settings of one run: step, channel, client type, target version, the
// session's folders, proxy and parallel downloads. Filled from the command
// line (or the argument file), update.ini and, when no version is given, the
// version server. Other code reads the fields; only the operations write them.
class Configuration : public QObject
{
    Q_OBJECT

public:
    explicit Configuration(QObject* parent = nullptr);

    // Complete, and no version query pending.
    bool m_ready = false;
    // 0 = step one (update the updater itself), 1 = step two (update the client).
    int m_clientUpdate = 0;
    // 0 Stable, 1 Beta, 2 Alpha.
    int m_channel = 0;
    QString m_clientType;
    // 0 = not known yet.
    int m_versionNumber = 0;
    QString m_versionString;
    // The session's working folder.
    QString m_tempDir;
    // The installation folder: the Contents folder of the client's bundle.
    QString m_qm7Dir;
    // HTTP proxy URL for the update downloads; empty = none.
    QString m_proxy;
    // Most downloads at once; at least 1.
    int m_streams = 0;

    // Reads the process arguments (or the argument file) and settles step,
    // channel, type and version; false only when an argument is invalid.
    bool parseCommandLineOptions();
    // The same for a given argument list; args[0] stands for the program.
    bool parseCommandLineOptions(const QStringList& arguments);

    // Channel, alpha revision and update base URL from update.ini.
    void getUpdateChannel();
    // Fills in the client type and starts the version query when no version
    // is known; always true.
    bool getDefaultParameters();
    // Type from args[i], version from args[i+1].
    bool parseTypeAndVersion(const QStringList& args, int i);
    // Stores a version given as text unless a version is already set;
    // errorFormat ("%1" = the text) is reported when the text is no number.
    bool setVersionNumber(const QString& text, const QString& errorFormat);
    // Proxy and parallel downloads from the installation's update.ini.
    void loadUpdateSettings();
    // Sets the session's folders; an empty tempDir creates a new working
    // folder, an empty qm7Dir takes the installation's default.
    bool initalizeStart(const QString& tempDir, const QString& qm7Dir);
    // Creates a fresh working folder "quillmore_temp_" + 0..999 in the
    // private temporary folder.
    bool createTempDir();

    // The argument file left by step one, as an argument list (empty when
    // there is none); the file is removed once read.
    static QStringList readArgsFile();
    // Path of the argument file.
    static QString argsFilePath();
    // "update_macosx" for step one (0), "client_macosx" otherwise.
    static QString clientTypeName(int clientUpdate);
    // The folder that holds update.app, as a plain string ending in "/".
    static QString appBundleParentDir();
    // The same folder as a clean path.
    static QString installDir();
    // The client's configuration folder, ending in "/".
    static QString configDir();
    // Base URL of the update files, ending in "/"; empty before
    // getUpdateChannel ran.
    static QString getUpdateBaseUrl();

signals:
    void ready();
    void fatalError(QString text);
    void message(QString text);

public slots:
    void on_updateAvailable(UpdateVersions versions);

private:
    static QString s_updateBaseUrl;
};
