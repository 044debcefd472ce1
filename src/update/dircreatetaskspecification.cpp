#include "dircreatetaskspecification.h"

#include "rollbackdata.h"

#include <QDir>
#include <QFileInfo>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString& path, RollbackDataList* rollback,
                                                       QObject* parent, qreal weight)
    : FastFileOpTaskSpecification(path, rollback, parent, weight)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return mkdirRecursive(m_path);
}

bool DirCreateTaskSpecification::mkdirRecursive(const QString& requested)
{
    // "a/b/" names the folder b; its last component must not be empty.
    QString path = requested;
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);

    const QFileInfo info(path);
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(tr("Could not create dir '%1' because it already exists and is not a dir").arg(path));
        return false;
    }

    const QString parent = info.path();
    if (parent == QLatin1String(".") || QDir(path).isRoot()) {
        emit message(tr("Could not create dir %1").arg(m_path));
        return false;
    }

    QDir parentDir(parent);
    if (!parentDir.exists() && !mkdirRecursive(parent))
        return false;

    if (!parentDir.mkdir(info.fileName())) {
        emit message(tr("unable to create dir %1").arg(path));
        return false;
    }
    addRollbackData(RollbackData(RollbackData::DIR_CREATE, path));
    return true;
}
