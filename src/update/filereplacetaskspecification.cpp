#include "filereplacetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "besidefile.h"
#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filecopytaskspecification.h"
#include "filemove.h"
#include "filetaskspecification_patch.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "productinipath.h"

namespace {

const QStringList& executableFileNames()
{
    static const QStringList names{
        "qm7client_mac",      "update",        "crashpost",         "pkgsetup",
        "QtWebEngineProcess", "libQt5Core",    "libQt5Gui",         "libQt5Network",
        "libQt5PrintSupport", "libQt5Sql",     "libQt5Widgets",     "libQt5Qml",
        "libQt5Quick",        "libQt5Positioning", "libQt5WebChannel", "libQt5WebEngineCore",
        "libQt5WebEngineWidgets"};
    return names;
}

const QStringList& executableSuffixes()
{
    static const QStringList suffixes{"dylib"};
    return suffixes;
}

const QFileDevice::Permissions kMode0755 = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
    | QFileDevice::ExeOther;

} // namespace

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry& entry,
                                                           QList<DeleteEntry>* deletes,
                                                           RollbackDataList* parentRollback,
                                                           Configuration* cfg, QObject* parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_entry(entry)
    , m_deletes(deletes)
    , m_parentRollback(parentRollback)
    , m_config(cfg)
{
}

bool FileReplaceTaskSpecification::isExecutableName(const QString& path)
{
    const QFileInfo info(path);
    return executableFileNames().contains(info.fileName())
        || executableSuffixes().contains(info.completeSuffix());
}

bool FileReplaceTaskSpecification::setExecutableMode(const QString& path)
{
    return QFile::setPermissions(path, kMode0755);
}

void FileReplaceTaskSpecification::execute()
{
    emit message(tr("add/replace %1").arg(m_entry.name));
    makeSubtasksAndStart();
}

QString FileReplaceTaskSpecification::freeAsidePath(const QString& preferred, const QString& workDir,
                                                    const QSet<QString>& reserved)
{
    // Whatever stands at the usual name is left alone: it may be a file of
    // this session (a download of the release named like the copy), or what
    // an interrupted attempt put there. Then the file goes into a new folder
    // of its own in the working folder.
    if (!reserved.contains(preferred) && !FileMove::entryExists(preferred) && QDir().mkpath(QFileInfo(preferred).absolutePath()))
        return preferred;
    QByteArray folder = QFile::encodeName(workDir + QStringLiteral("/aside-XXXXXX"));
    if (!::mkdtemp(folder.data()))
        return preferred;
    return QFile::decodeName(folder) + QLatin1Char('/') + QFileInfo(preferred).fileName();
}

bool FileReplaceTaskSpecification::isAsideFolderName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^aside-[a-z0-9]{6}$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

ReplaceJournal* FileReplaceTaskSpecification::journal()
{
    if (m_journal)
        return m_journal;
    if (!m_ownJournal)
        m_ownJournal.reset(new ReplaceJournal(m_config->m_tempDir, m_config->m_qm7Dir));
    return m_ownJournal.get();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString installPath = m_entry.installPath(QString());
    const QString source = m_config->m_tempDir + QLatin1Char('/') + m_entry.name;
    m_destination = m_config->m_qm7Dir + QLatin1Char('/') + installPath;
    const QString patchFile = m_config->m_tempDir + QLatin1Char('/') + m_entry.patch;
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_entry.name << " src:" << source
             << " dstFile:" << m_destination << " hasPatch:" << (m_entry.hasPatch() ? "true" : "false")
             << " patchFile:" << m_entry.patch;

    m_prepareFailed = false;
    // The list was built before the downloads; the folders on the way may have
    // changed since. The entry itself is replaced, never written through.
    if (!ProductIniPath::staysInside(m_config->m_qm7Dir, installPath, false)) {
        emit message(tr("Could not replace '%1': a link on the way leads out of the installation")
                         .arg(m_destination));
        m_prepareFailed = true;
    } else {
        m_newFile = BesideFile::freshName(m_destination, BesideFile::NewFile);
        if (!m_entry.isPacked()) {
            addSubtask(new FileCopyTaskSpecification(&m_rollback, source, m_newFile, this, 1.0));
        } else {
            if (!m_entry.hasPatch()) {
                if (QFileInfo(source).suffix() == QLatin1String("_lzma2_"))
                    addSubtask(new FileUnpackTaskSpecification_lzma2(&m_rollback, source, m_newFile,
                                                                     m_entry.size, this, 0.8));
                else
                    addSubtask(new FileUnpackTaskSpecification_zip(&m_rollback, source, m_newFile,
                                                                   m_entry.size, this, 0.8));
            } else {
                // The installed file stays where it is until the new one is
                // complete: it is the patch's old file.
                qDebug() << "HAS PATCH" << m_entry.patch;
                emit message(tr("Patching %1").arg(installPath));
                addSubtask(new FileTaskSpecification_patch(&m_rollback, m_destination, patchFile, m_newFile,
                                                           m_entry.size, this, 0.8));
            }
            addSubtask(new CheckSignatureTaskSpecification(m_newFile, m_entry.hash, true, this, 0.2));
        }
    }
    m_state = TASK_RUNNING;
    startSubtasks();
}

bool FileReplaceTaskSpecification::commit()
{
    const QByteArray destination = QFile::encodeName(m_destination);
    const QByteArray newFile = QFile::encodeName(m_newFile);
    struct stat st;
    const bool installed = ::lstat(destination.constData(), &st) == 0;
    // The new file keeps the permission bits of the one it replaces;
    // executables and libraries get 0755.
    if (installed && S_ISREG(st.st_mode))
        ::chmod(newFile.constData(), st.st_mode & 07777);
    if (isExecutableName(m_destination)) {
        setExecutableMode(m_newFile);
        qDebug() << "Set executable flag on" << m_destination;
    }
    if (!BesideFile::syncFile(m_newFile)) {
        emit message(tr("Could not write '%1'").arg(m_newFile));
        return false;
    }
    ReplaceJournal* changes = journal();
    RollbackData change(RollbackData::FILE_CREATE, m_destination);
    if (installed) {
        const QString kept = changes->keepDir().isEmpty() ? QString()
                                                          : BesideFile::keep(m_destination, changes->keepDir());
        if (kept.isEmpty()) {
            emit message(tr("Could not keep a copy of '%1'").arg(m_destination));
            return false;
        }
        change = RollbackData(RollbackData::FILE_RESTORE, m_destination, kept);
    }
    // Written before the rename: a later session must know of every change
    // that may have been made.
    if (!changes->record(change)) {
        emit message(tr("Could not write '%1'").arg(changes->path()));
        if (installed)
            ::unlink(QFile::encodeName(change.path).constData());
        return false;
    }
    if (!BesideFile::renameOver(m_newFile, m_destination, !installed)) {
        emit message(tr("Could not replace '%1'").arg(m_destination));
        if (installed)
            ::unlink(QFile::encodeName(change.path).constData());
        return false;
    }
    m_rollback.clear(); // the new file's record: it is now the installed one
    m_rollback.add(change);
    return true;
}

void FileReplaceTaskSpecification::removeLeftover()
{
    // The new file's name was free when the subtasks started; what a failed
    // subtask left there without recording it is ours.
    for (const RollbackData& record : m_rollback.records()) {
        if (record.op == RollbackData::FILE_CREATE && record.path == m_newFile)
            return;
    }
    if (!m_newFile.isEmpty() && FileMove::entryExists(m_newFile))
        ::unlink(QFile::encodeName(m_newFile).constData());
}

void FileReplaceTaskSpecification::subtasksDone()
{
    const int result = m_prepareFailed ? int(TASK_FAILED) : evaluateSubtasks();
    const bool failed = m_prepareFailed || (result == TASK_FINISHED && !commit());
    if (result != TASK_FINISHED || failed) {
        if (!m_prepareFailed)
            removeLeftover();
        m_rollback.rollbackAll(this);
    } else {
        m_parentRollback->append(m_rollback);
        // The records now belong to the whole replacement; undoing them from
        // here again (a reset) would take back a file that is in place.
        m_rollback.clear();
    }
    if (failed)
        setFailed();
    else
        ComposedTaskSpecification::subtasksDone();
}

void FileReplaceTaskSpecification::reset()
{
    // The subtasks' resets wait for their jobs and drop the results still on
    // their way, so nothing writes or records once the undo has begun; a
    // destination that a job wrote unrecorded is removed like after a failure.
    for (TaskSpecification* subtask : qAsConst(m_subtasks))
        subtask->reset();
    if (m_state == TASK_RUNNING && !m_prepareFailed)
        removeLeftover();
    deleteSubtasks();
    m_rollback.rollbackAll(this);
    ComposedTaskSpecification::reset();
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString& path)
{
    const QFileInfo info(path);
    qDebug() << "Executable check" << path << info.fileName() << info.completeSuffix();
    if (!isExecutableName(path))
        return;
    setExecutableMode(path);
    qDebug() << "Set executable flag on" << path;
}
