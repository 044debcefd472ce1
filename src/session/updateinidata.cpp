/*
 * Stores the state of an update session in one group of update.ini and carries it from the
 * installation's file into a copy in a working folder. Reading hands out values only after the
 * whole record has passed its checks, so callers never see a half-filled result. Both writers go
 * through writeSession, and modifyTempIni reads through get first, so a copy is made only from a
 * session that is still valid.
 */
#include "updateinidata.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "configuration.h"
#include "platform.h"

namespace {
const QString kGroup = QStringLiteral("current");
const QString kVersion = QStringLiteral("version");
const QString kDir = QStringLiteral("dir");
const QString kQm7Dir = QStringLiteral("qm7dir");
const QString kType = QStringLiteral("type");

QSettings::Status writeSession(const QString& path, int version, const QString& dir, const QString& qm7dir,
                               const QString& type)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(kGroup);
    settings.setValue(kVersion, version);
    settings.setValue(kDir, dir);
    settings.setValue(kQm7Dir, qm7dir);
    settings.setValue(kType, type);
    settings.endGroup();
    // setValue changes only memory; without the sync, status() could still report NoError for a
    // file that cannot be written.
    settings.sync();
    return settings.status();
}
} // namespace

QString UpdateIniData::iniPath()
{
    return QDir::cleanPath(QDir(Configuration::appBundleParentDir()).absoluteFilePath(QStringLiteral("update.ini")));
}

bool UpdateIniData::get(int* version, QString* type, QString* dir, QString* qm7dir)
{
    return getIn(iniPath(), version, type, dir, qm7dir);
}

bool UpdateIniData::getIn(const QString& path, int* version, QString* type, QString* dir, QString* qm7dir)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(kGroup);
    bool versionOk = false;
    const int storedVersion = settings.value(kVersion).toInt(&versionOk);
    const QString storedType = settings.value(kType).toString();
    const QString storedDir = settings.value(kDir).toString();
    const QString storedQm7Dir = settings.value(kQm7Dir).toString();
    qDebug() << "get" << path << settings.value(kVersion).toString() << storedType << storedDir << storedQm7Dir;

    // A missing or non-numeric version clears versionOk, while a stored 0 passes. The installation
    // folder is not tested, so a session with an empty one is still accepted.
    if (!versionOk || storedType.isEmpty() || storedDir.isEmpty() || !QFileInfo::exists(storedDir))
        return false;
    if (version)
        *version = storedVersion;
    if (type)
        *type = storedType;
    if (dir)
        *dir = storedDir;
    if (qm7dir)
        *qm7dir = storedQm7Dir;
    return true;
}

bool UpdateIniData::modify(int version, const QString& dir, const QString& qm7dir, const QString& type)
{
    const QString path = iniPath();
    qDebug() << "modify" << path << version << dir << qm7dir << type;
    // iniPath is derived from the folder that holds the bundle, so under another layout the
    // session would land in an unrelated place.
    if (!Platform::hasUpdaterBundleLayout()) {
        qDebug() << "UpdateiniData::modify refused: the updater does not run from its bundle"
                 << Platform::applicationDir();
        return false;
    }
    const QSettings::Status status = writeSession(path, version, dir, qm7dir, type);
    qDebug() << "UpdateiniData::modify write result" << status;
    return status == QSettings::NoError;
}

bool UpdateIniData::modifyTempIni(const QString& path)
{
    const QString target = path + QStringLiteral("/update.ini");
    qDebug() << "modifyTempIni" << target;
    int version = 0;
    QString type;
    QString dir;
    QString qm7dir;
    if (!get(&version, &type, &dir, &qm7dir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    // The stored type is not carried over: a session saved as "update_macosx" is written here as
    // "client_macosx", while version and both folders stay the same.
    const QSettings::Status status = writeSession(target, version, dir, qm7dir, Configuration::clientTypeName(1));
    qDebug() << "UpdateiniData::modifyTempIni write result" << status;
    return status == QSettings::NoError;
}
