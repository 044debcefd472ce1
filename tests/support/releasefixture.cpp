/*
 * Lays out the folders of a release in a temporary folder and runs tasks against them. The
 * constructor creates the folders and points config at them; a test then writes the product ini,
 * signs it if needed, and hands its task to runTask.
 */
#include "releasefixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include "inidownloadtaskspecification.h"
#include "opensslhelper.h"
#include "taskspecification.h"
#include "waitfor.h"

#include <sys/stat.h>

namespace testsupport {

QString sha512Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

ReleaseFixture::ReleaseFixture(int clientUpdate)
{
    QDir().mkpath(installDir());
    QDir().mkpath(workDir());
    QDir().mkpath(outsideDir());
    config.m_clientUpdate = clientUpdate;
    config.m_tempDir = workDir();
    config.m_qm7Dir = installDir();
}

bool ReleaseFixture::put(const QString& path, const QByteArray& data, int mode)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Removing the old file first means that a read-only file can be replaced, and that a symbolic
    // link is replaced rather than written through.
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return false;
    file.close();
    // Set explicitly, so the process's umask doesn't narrow the mode.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

QString ReleaseFixture::productIniPath() const
{
    // The name follows config.m_clientUpdate at the time of the call, so changing it between
    // writing and signing would address another file.
    return work(IniDownloadTaskSpecification::productIniName(config.m_clientUpdate));
}

bool ReleaseFixture::writeProductIni(const QString& text) const
{
    return put(productIniPath(), text.toUtf8());
}

bool ReleaseFixture::signProductIni() const
{
    // The ini must already be written; changing it afterwards makes the signature stale.
    return signFile(demoPrivateKeyPem(), productIniPath(), productIniPath() + ".sig");
}

int runTask(TaskSpecification* task, QStringList* lines)
{
    // Connected before execute(), so messages sent during that call are recorded too.
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    waitFor([&] { return task->hasEnded(); });
    drainEvents();
    if (lines)
        for (const QList<QVariant>& args : messages)
            lines->append(args.at(0).toString());
    return task->m_state;
}

} // namespace testsupport
