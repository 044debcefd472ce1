#pragma once

#include "fastfileoptaskspecification.h"

// Deletes one installed path: a file or link (a link as the link itself), an
// empty folder together with the parents it leaves empty, or a folder with all
// its contents. It never follows a link and removes nothing at or above
// m_stopDir when that is set.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteTaskSpecification(bool reportFailure, const QString& path, bool recursive, QObject* parent,
                                qreal weight);

    bool m_reportFailure;
    bool m_recursive;
    // The folder whose inside alone may be touched (the installation folder).
    QString m_stopDir;

    bool doOp() override;

private:
    static QString realPath(const QString& path);
    bool mayRemove(const QString& path) const;
    bool removeEmptyPath(const QString& path);
    bool removeRecursively(const QString& path);
};
