/*
 * Renames one file, first making the destination's folder if it is absent, and records the rename
 * for rollback only once it has succeeded.
 */
#include "filerenametaskspecification.h"

#include "rollbackdata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString& from, const QString& to,
                                                         RollbackDataList* rollback, QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(to, rollback, parent, weight)
    , m_from(from)
{
}

bool FileRenameTaskSpecification::doOp()
{
    const QString folder = QFileInfo(m_path).path();
    if (!QDir(folder).exists())
        QDir().mkdir(folder); // outcome not needed: a missing deeper level fails the rename

    // QFile::rename does not overwrite, so an existing destination ends in the failure message
    // below.
    if (QFile::rename(m_from, m_path)) {
        addRollbackData(RollbackData(RollbackData::FILE_RENAME, m_from, m_path));
        return true;
    }
    emit message(tr("Could not rename '%1' to '%2'").arg(m_from, m_path));
    return false;
}
