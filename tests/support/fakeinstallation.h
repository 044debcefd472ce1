// A client installation in a temporary folder for tests: the client bundle
// with the updater's bundle inside, a system temporary folder (TMPDIR) and a
// configuration folder (QM7_CONFIG_DIR). While it exists the updater believes
// it runs from that bundle; the environment is restored afterwards.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QTemporaryDir>

namespace testsupport {

// Sets or clears environment variables and restores the old values when it
// goes out of scope.
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const char* name, const QString& value);
    void unset(const char* name);

private:
    void remember(const char* name);
    QHash<QByteArray, QByteArray> m_saved;  // value before the first change
    QHash<QByteArray, bool> m_wasSet;
};

class FakeInstallation
{
public:
    FakeInstallation();
    ~FakeInstallation();
    FakeInstallation(const FakeInstallation&) = delete;
    FakeInstallation& operator=(const FakeInstallation&) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString root() const { return m_dir.path(); }
    // The system temporary folder that TMPDIR names.
    QString systemTempDir() const { return root() + "/tmp"; }
    // The updater's private temporary folder inside it (created on demand).
    QString tempRoot() const;
    // The folder that QM7_CONFIG_DIR names (exists, empty at first).
    QString configDir() const { return root() + "/config"; }
    // Client.app/Contents: the installation folder.
    QString contentsDir() const { return root() + "/Client.app/Contents"; }
    // The folder that holds update.app and the installation's update.ini.
    QString sharedSupportDir() const { return contentsDir() + "/SharedSupport"; }
    // update.app/Contents/MacOS: where the updater's executable lives.
    QString appDir() const { return sharedSupportDir() + "/update.app/Contents/MacOS"; }

    ScopedEnvironment& environment() { return m_env; }

    // Writes content to path (parents created); false on failure.
    static bool writeFile(const QString& path, const QByteArray& content);
    static QByteArray readFile(const QString& path);

private:
    QTemporaryDir m_dir;
    ScopedEnvironment m_env;
};

}  // namespace testsupport
