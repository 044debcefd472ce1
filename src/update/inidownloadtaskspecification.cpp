/*
 * Builds and runs a short chain of subtasks that ends with the signature check of the product ini.
 * Each execute() looks at the working folder and adds downloads only for what is absent there, so
 * a run may consist of the check alone. The check reports through onSigCheckDone(), which acts on
 * failure only; success reaches the end of the task through subtasksDone(). Both handlers look at
 * m_state first, so whichever of them ends the task, the other leaves it alone.
 */
#include "inidownloadtaskspecification.h"

#include <QDebug>
#include <QFile>

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"

namespace {

const char kPackedSuffix[] = "._lzma2_";
const char kSignatureSuffix[] = ".sig";
constexpr qreal kDownloadWeight = 0.3333;

} // namespace

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager* nam,
                                                           Configuration* cfg, QObject* parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_nam(nam)
    , m_config(cfg)
{
}

QString IniDownloadTaskSpecification::productIniName(int clientUpdate)
{
    return QString(clientUpdate ? "qm7_" : "") + Configuration::clientTypeName(clientUpdate)
           + ".ini";
}

QStringList IniDownloadTaskSpecification::localFileNames(int clientUpdate)
{
    // For "qm7_client_macosx.ini" this adds "qm7_client_macosx.ini.sig" and
    // "qm7_client_macosx.ini._lzma2_". The list serves both the clean-up after a failed check and
    // the names that ini lines may not claim.
    const QString ini = productIniName(clientUpdate);
    return {ini, ini + kSignatureSuffix, ini + kPackedSuffix};
}

void IniDownloadTaskSpecification::execute()
{
    emit message(tr("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::reset()
{
    // This call has to come while the subtasks still exist. They are then deleted rather than
    // reset, because the next execute() builds a new chain from the files it finds.
    DownloadTaskSpecification::resetRunningIn(this);
    deleteSubtasks();
    TaskSpecification::reset();
}

void IniDownloadTaskSpecification::subtasksDone()
{
    // A failed signature check has already failed this task; the check's own
    // end must not end it a second time.
    if (m_state != TASK_RUNNING)
        return;
    ComposedTaskSpecification::subtasksDone();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool ok, CheckSignatureTaskSpecification* /*task*/)
{
    if (ok || m_state != TASK_RUNNING)
        return;
    qDebug() << "Failed to verify product ini, aborting";
    emit message(tr("Could not verify the product ini file. Aborting"));
    // Left in place, the files would fail every later session of this version
    // the same way; removed, the next session fetches them again.
    for (const QString& name : localFileNames(m_config->m_clientUpdate))
        QFile::remove(localPath(name));
    // Comes after the removal, so the files are gone before anything reacts to the failure.
    setFailed();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString ini = productIniName(m_config->m_clientUpdate);
    const QString packed = ini + kPackedSuffix;
    const QString signature = ini + kSignatureSuffix;
    qDebug() << "makeSubtasksAndStart" << ini << packed;

    qreal checkWeight = 1.0;
    if (!QFile::exists(localPath(ini))) {
        qDebug() << "Requesting" << packed;
        addSubtask(new DownloadTaskSpecification(m_nam, packed, m_config->m_versionNumber,
                                                 localPath(packed), -1, this, kDownloadWeight));
        addSubtask(new FileUnpackTaskSpecification_lzma2(nullptr, localPath(packed), localPath(ini),
                                                         kMaxProductIniSize, this, 1.0));
        checkWeight = 0.6667;
    }
    if (!QFile::exists(localPath(signature))) {
        qDebug() << "Requesting" << signature;
        addSubtask(new DownloadTaskSpecification(m_nam, signature, m_config->m_versionNumber,
                                                 localPath(signature), -1, this, kDownloadWeight));
        checkWeight -= kDownloadWeight;
    }
    // The check takes the weight that the downloads leave: 1.0 with both files present, 0.6667
    // when one is fetched, 0.3334 when both are.
    auto* check = new CheckSignatureTaskSpecification(localPath(ini), QString(), true, this,
                                                      checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone);
    addSubtask(check);
    // Must be set before the start: both handlers ignore what they are told unless the task is
    // running, so an early result would be lost.
    m_state = TASK_RUNNING;
    startSubtasks();
}

QString IniDownloadTaskSpecification::localPath(const QString& name) const
{
    return m_config->m_tempDir + "/" + name;
}
