/*
 * Feeds a base URL to a Configuration through a throwaway update.ini, with the environment pointed
 * at it only around one getUpdateChannel call.
 */
#include "support/updateserverconfig.h"

#include <QSettings>
#include <QTemporaryDir>

#include "configuration.h"

namespace testsupport {

void useUpdateServer(Configuration* cfg, const QString& baseUrl)
{
    QTemporaryDir dir;
    {
        // The inner scope destroys the QSettings, which writes the file out before it is read
        // below.
        QSettings ini(dir.filePath("update.ini"), QSettings::IniFormat);
        ini.setValue("Channel/alpha", baseUrl);
    }
    const bool had = qEnvironmentVariableIsSet("QM7_CONFIG_DIR");
    const QByteArray previous = qgetenv("QM7_CONFIG_DIR");
    qputenv("QM7_CONFIG_DIR", dir.path().toUtf8());
    const int version = cfg->m_versionNumber;
    cfg->getUpdateChannel();
    cfg->m_versionNumber = version;
    if (had)
        qputenv("QM7_CONFIG_DIR", previous);
    else
        qunsetenv("QM7_CONFIG_DIR");
}

} // namespace testsupport
