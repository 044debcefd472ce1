#include "updateselfunziptaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "configuration.h"
#include "filemove.h"
#include "filereplacetaskspecification.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "updateinidata.h"

namespace {

const QString kBundle = QStringLiteral("SharedSupport/update.app/");
const QString kUpdaterExecutable = kBundle + QStringLiteral("Contents/MacOS/update");

} // namespace

UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry>* replaces,
                                                                   Configuration* cfg, QObject* parent,
                                                                   qreal weight)
    : ComposedTaskSpecification(2, parent, weight)
    , m_replaces(replaces)
    , m_config(cfg)
{
}

QString UpdateSelfUnzipTaskSpecification::updaterProgramIn(const QString& workDir)
{
    return workDir + QLatin1Char('/') + kUpdaterExecutable;
}

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString w = m_config->m_tempDir + QLatin1Char('/');
    const QString i = m_config->m_qm7Dir + QLatin1Char('/');
    // The outputs are written by the jobs later on; no old copy may go there.
    QSet<QString> outputs;
    for (const ReplaceEntry& entry : qAsConst(*m_replaces)) {
        if (entry.isPacked())
            outputs.insert(w + entry.installPath(QString()));
    }
    for (const ReplaceEntry& entry : qAsConst(*m_replaces)) {
        if (!entry.isPacked())
            continue;
        const QString p = entry.installPath(QString());
        qDebug() << "Extracting updater file" << entry.name << p << (entry.hasPatch() ? "true" : "false");
        const QString packed = w + entry.name;
        const QString output = w + p;
        const QString outputDir = QFileInfo(output).absolutePath();
        if (!QDir(outputDir).exists())
            QDir().mkpath(outputDir);
        if (entry.hasPatch()) {
            // Never over a file of the session: the old copy takes a free name.
            const QString usual = output + QStringLiteral("_old");
            const QString oldCopy = FileReplaceTaskSpecification::freeAsidePath(usual, m_config->m_tempDir, outputs);
            // A missing installed file makes the patch fail. What this attempt
            // copied is its own and goes once the subtasks have ended.
            if (QFile::copy(i + p, oldCopy))
                m_oldCopies.append({oldCopy, oldCopy != usual});
            emit message(tr("Patching %1").arg(p));
            addSubtask(new FileTaskSpecification_patch(nullptr, oldCopy, w + entry.patch, output, entry.size, this,
                                                       1.0));
        } else if (QFileInfo(entry.name).suffix() == QLatin1String("_lzma2_")) {
            addSubtask(new FileUnpackTaskSpecification_lzma2(nullptr, packed, output, entry.size, this, 1.0));
        } else {
            addSubtask(new FileUnpackTaskSpecification_zip(nullptr, packed, output, entry.size, this, 1.0));
        }
    }
    m_state = TASK_RUNNING;
    startSubtasks();
}

bool UpdateSelfUnzipTaskSpecification::setPermissionsAndDropPackedSources()
{
    const QString w = m_config->m_tempDir + QLatin1Char('/');
    bool ok = true;
    QSet<QString> reported;
    for (const ReplaceEntry& entry : qAsConst(*m_replaces)) {
        const QString p = entry.installPath(QString());
        const bool executable = p.endsWith(QLatin1String("/MacOS/update"));
        if (executable || p.endsWith(QLatin1String(".dylib"))) {
            const QString path = w + p;
            qDebug() << "chmod +x" << path;
            // The updater's executable must be there and runnable; a library
            // that is not there is passed over.
            const bool set = FileReplaceTaskSpecification::setExecutableMode(path);
            if (!set && (executable || FileMove::entryExists(path))) {
                emit message(tr("Could not make '%1' executable").arg(path));
                reported.insert(path);
                ok = false;
            }
        }
        if (entry.isPacked() && entry.name.startsWith(kBundle))
            QFile::remove(w + entry.name);
    }
    // Step two starts this file. When it was current it came by the list
    // builder's copy, whose outcome nobody has looked at yet.
    const QString updater = w + kUpdaterExecutable;
    const QFileInfo info(updater);
    const bool runnable = info.isFile() && (info.permissions() & QFileDevice::ExeOwner);
    if (!runnable && !reported.contains(updater)
        && (!info.isFile() || !FileReplaceTaskSpecification::setExecutableMode(updater))) {
        emit message(tr("Could not make '%1' executable").arg(updater));
        ok = false;
    }
    return ok;
}

bool UpdateSelfUnzipTaskSpecification::linkSharedFolders()
{
    const QString w = m_config->m_tempDir + QLatin1Char('/');
    bool ok = true;
    for (const char* folder : {"Frameworks", "Plugins"}) {
        const QString target = w + QLatin1String(folder);
        const QString link = w + kBundle + QStringLiteral("Contents/") + QLatin1String(folder);
        const bool made = QFile::link(target, link);
        qDebug() << "Create symlink" << target << link << (made ? "true" : "false");
        // One left by an earlier attempt of this session stays as it is.
        if (!made && !FileMove::entryExists(link)) {
            emit message(tr("Could not link '%1' to '%2'").arg(link, target));
            ok = false;
        }
    }
    return ok;
}

void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    const QString sourceDir = Configuration::appBundleParentDir() + QStringLiteral("/translations");
    const QString targetDir = m_config->m_tempDir + QStringLiteral("/SharedSupport/translations");
    const QStringList names = QDir(sourceDir).entryList(QStringList{QStringLiteral("update_*.qm")},
                                                        QDir::Files, QDir::Unsorted);
    if (!QDir(targetDir).exists())
        QDir().mkdir(targetDir);
    for (const QString& name : names) {
        const QString source = sourceDir + QLatin1Char('/') + name;
        const QString target = targetDir + QLatin1Char('/') + name;
        qDebug() << "Copying qm file" << source << target;
        if (!QFile::exists(target))
            QFile::copy(source, target);
    }
}

void UpdateSelfUnzipTaskSpecification::dropOldCopies()
{
    for (const OldCopy& copy : qAsConst(m_oldCopies)) {
        QFile::remove(copy.path);
        if (copy.ownFolder)
            QDir().rmdir(QFileInfo(copy.path).absolutePath());
    }
    m_oldCopies.clear();
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    // The old copies were only the patches' input; left behind, each attempt
    // of the session would add one more of every patched file.
    dropOldCopies();
    // What follows builds on the subtasks' output: after a failure or a
    // cancel there is no complete updater to make runnable.
    if (evaluateSubtasks() != TASK_FINISHED) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    const bool permissionsSet = setPermissionsAndDropPackedSources();
    const bool linked = linkSharedFolders();
    if (!permissionsSet || !linked) {
        setFailed();
        return;
    }
    if (!UpdateIniData::modifyTempIni(m_config->m_tempDir + QStringLiteral("/SharedSupport"))) {
        qDebug() << "Failed to write temp update.ini";
        emit error(tr("Failed to write temp update.ini. The updater does not seem to have the required "
                      "write permissions."));
        setFailed();
        return;
    }
    copyTranslations();
    ComposedTaskSpecification::subtasksDone();
}

void UpdateSelfUnzipTaskSpecification::reset()
{
    deleteSubtasks();
    dropOldCopies();
    ComposedTaskSpecification::reset();
}
