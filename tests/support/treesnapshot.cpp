/*
 * Lists the entries below a folder as sorted text lines, with a SHA-256 for regular files, so that
 * two snapshots can be compared as lists.
 */
#include "support/treesnapshot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace testsupport {

QStringList treeSnapshot(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        // An entry that can't be examined, such as one that has just vanished, is left out.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        // The mode keeps its file type bits: a regular file with permissions 644 shows as 100644.
        QString line = base.relativeFilePath(path) + " " + QString::number(st.st_mode, 8) + " ";
        if (S_ISLNK(st.st_mode)) {
            line += "link " + QFileInfo(path).symLinkTarget();
        } else if (S_ISREG(st.st_mode)) {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            line += "file " + QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
        } else {
            line += "dir";
        }
        out.append(line);
    }
    // QDirIterator promises no order.
    out.sort();
    return out;
}

}  // namespace testsupport
