/*
 * Undoes one recorded change with the reverse file operation, chosen by op. The constructors check
 * that op fits the number of paths given, because the rename and restore branches need
 * originalPath. A failed undo returns false and sends its text through message, which finds the
 * receiver's method by name, so the receiver needs no common base class beyond QObject.
 */
#include "rollbackdata.h"

#include "besidefile.h"
#include "consistencycheck.h"
#include "filemove.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

RollbackData::RollbackData(int op, const QString& originalPath, const QString& path)
    : path(path)
    , originalPath(originalPath)
    , op(op)
{
    QM7_CHECK(op==FILE_RENAME || op==FILE_RESTORE);
}

RollbackData::RollbackData(int op, const QString& path)
    : path(path)
    , op(op)
{
    QM7_CHECK(op!=FILE_RENAME && op!=FILE_RESTORE);
}

bool RollbackData::rollback(QObject* receiver) const
{
    switch (op) {
    case FILE_RENAME:
        // move refuses when something stands at originalPath, so this undo fails rather than
        // overwrite it.
        if (FileMove::move(path, originalPath))
            return true;
        message(receiver, QObject::tr("warning: rollback rename %1 to %2 failed").arg(originalPath, path));
        return false;
    case FILE_RESTORE:
        if (BesideFile::putBack(path, originalPath))
            return true;
        message(receiver, QObject::tr("warning: rollback restore %1 from %2 failed").arg(originalPath, path));
        return false;
    case FILE_CREATE:
        if (QFile::remove(path))
            return true;
        message(receiver, QObject::tr("warning: rollback create file %1 failed").arg(path));
        return false;
    case DIR_CREATE: {
        const QFileInfo info(path);
        // rmdir takes only an empty folder, so files created inside it must be undone first.
        if (info.dir().rmdir(info.fileName()))
            return true;
        message(receiver, QObject::tr("warning: rollback create dir %1 failed").arg(path));
        return false;
    }
    default:
        qFatal("Should not reach here");
    }
    return false;
}

void RollbackData::message(QObject* receiver, const QString& text)
{
    if (!receiver)
        return;
    if (receiver->metaObject()->indexOfMethod("message(QString)") < 0) {
        qDebug() << "Warning: message signal was not found in RollbackData::message";
        return;
    }
    QMetaObject::invokeMethod(receiver, "message", Q_ARG(QString, text));
}
