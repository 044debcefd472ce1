#include "productinipath.h"

#include <QFileInfo>
#include <QStringList>

bool ProductIniPath::isPlainRelative(const QString& rel)
{
    if (rel.isEmpty())
        return false;
    const QStringList parts = rel.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool ProductIniPath::isBareName(const QString& name)
{
    return isPlainRelative(name) && !name.contains(QLatin1Char('/'));
}

bool ProductIniPath::staysInside(const QString& root, const QString& rel, bool resolveLast)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return true; // nothing exists below a missing folder, so no link can lead out
    const QStringList parts = rel.split(QLatin1Char('/'));
    const int checked = resolveLast ? parts.size() : parts.size() - 1;
    QString current = root;
    for (int i = 0; i < checked; ++i) {
        current += QLatin1Char('/') + parts.at(i);
        const QFileInfo info(current);
        if (!info.exists() && !info.isSymLink())
            break; // nothing further exists, so nothing further can be a link
        const QString canonical = info.canonicalFilePath();
        if (canonical.isEmpty())
            return false; // a dangling link: where it leads is not known
        if (canonical != canonicalRoot && !canonical.startsWith(canonicalRoot + QLatin1Char('/')))
            return false;
    }
    return true;
}

bool ProductIniPath::isInside(const QString& root, const QString& rel, bool resolveLast)
{
    return isPlainRelative(rel) && staysInside(root, rel, resolveLast);
}
