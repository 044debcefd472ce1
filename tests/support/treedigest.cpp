/*
 * Turns a folder tree into a text listing and a SHA-256 of that listing, so that tests can compare
 * trees. listInto walks depth first and appends to one shared list, with a folder's own line ahead
 * of its contents. Paths are relative to the root, so equal trees in different places give equal
 * listings.
 */
#include "treedigest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

void listInto(const QString& root, const QString& rel, QStringList* out)
{
    const QString dirPath = rel.isEmpty() ? root : root + "/" + rel;
    // System brings in broken links and special files. Sorting by name keeps the listing, and so
    // the digest, independent of the order the file system gives.
    const QStringList names =
        QDir(dirPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                QDir::Name);
    for (const QString& name : names) {
        const QString relPath = rel.isEmpty() ? name : rel + "/" + name;
        const QString full = root + "/" + relPath;
        const QByteArray encoded = QFile::encodeName(full);
        struct stat st;
        // lstat reports a link as a link even when it points to a folder, so the recursion can't
        // leave the tree or loop.
        if (::lstat(encoded.constData(), &st) != 0) {
            out->append(relPath + " unreadable");
            continue;
        }
        const QString mode = QString::number(st.st_mode & 07777, 8);
        if (S_ISLNK(st.st_mode)) {
            char text[4096];
            const ssize_t len = ::readlink(encoded.constData(), text, sizeof text);
            // readlink does not terminate the text, so its length is passed on; a failed read
            // gives an empty text.
            out->append(relPath + " link -> " + QString::fromLocal8Bit(text, len < 0 ? 0 : int(len)));
        } else if (S_ISDIR(st.st_mode)) {
            out->append(relPath + " dir " + mode);
            listInto(root, relPath, out);
        } else {
            QFile file(full);
            QByteArray digest = "unreadable";
            if (file.open(QIODevice::ReadOnly))
                digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
            out->append(relPath + " file " + mode + " " + QString::fromLatin1(digest));
        }
    }
}

} // namespace

QStringList treeListing(const QString& root)
{
    QStringList out;
    listInto(root, QString(), &out);
    return out;
}

QByteArray treeDigest(const QString& root)
{
    return QCryptographicHash::hash(treeListing(root).join("\n").toUtf8(), QCryptographicHash::Sha256)
        .toHex();
}

} // namespace testsupport
