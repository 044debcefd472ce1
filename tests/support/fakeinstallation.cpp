/*
 * Builds the folder tree of an installation in a temporary directory and points the environment
 * and Platform at it. ScopedEnvironment saves each variable before its first change and puts it
 * back on destruction.
 */
#include "fakeinstallation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform.h"

namespace testsupport {

ScopedEnvironment::~ScopedEnvironment()
{
    for (auto it = m_wasSet.constBegin(); it != m_wasSet.constEnd(); ++it) {
        // A variable that was set but empty is restored as empty, not removed.
        if (it.value())
            qputenv(it.key().constData(), m_saved.value(it.key()));
        else
            qunsetenv(it.key().constData());
    }
}

void ScopedEnvironment::remember(const char* name)
{
    // Only the first call saves: after set A, then set B, the value from before A is still the one
    // restored.
    if (m_wasSet.contains(name))
        return;
    m_wasSet.insert(name, qEnvironmentVariableIsSet(name));
    m_saved.insert(name, qgetenv(name));
}

void ScopedEnvironment::set(const char* name, const QString& value)
{
    remember(name);
    qputenv(name, value.toUtf8());
}

void ScopedEnvironment::unset(const char* name)
{
    remember(name);
    qunsetenv(name);
}

FakeInstallation::FakeInstallation()
{
    if (!m_dir.isValid())
        return;
    QDir().mkpath(systemTempDir());
    QDir().mkpath(configDir());
    QDir().mkpath(appDir());
    m_env.set("TMPDIR", systemTempDir());
    m_env.set("QM7_CONFIG_DIR", configDir());
    // Cleared so that values inherited from the surrounding shell don't reach the tests.
    for (const char* name : {"QM7_VERSION_SERVER_URL", "QM7_UPDATE_BASE_URL", "QM7_BANNER_HOST", "QM7_BANNER_PORT"})
        m_env.unset(name);
    Platform::setApplicationDir(appDir());
}

FakeInstallation::~FakeInstallation()
{
    // Runs before the members are destroyed: then m_env restores the variables, and last m_dir
    // goes, being declared first.
    Platform::setApplicationDir(QString());
}

QString FakeInstallation::tempRoot() const
{
    return Platform::tempRoot();
}

bool FakeInstallation::writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray FakeInstallation::readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace testsupport
