/*
 * Works out where an entry's file lies in the installation, with an optional prefix on its file
 * name.
 */
#include "replaceentry.h"

QString ReplaceEntry::installPath(const QString& prefix) const
{
    QString s = localName();
    if (!prefix.isEmpty()) {
        // The prefix must land on the file name, not the folder: "lib/a.so" with "new_" gives
        // "lib/new_a.so", and "a.so" gives "new_a.so".
        const int slash = s.lastIndexOf(QLatin1Char('/'));
        const QString dir = slash < 0 ? QStringLiteral(".") : s.left(slash);
        const QString file = slash < 0 ? s : s.mid(slash + 1);
        s = prefix + file;
        if (dir != QLatin1String("."))
            s = dir + QLatin1Char('/') + prefix + file;
    }
    // Added last, so the prefix never ends up before the folder: "SharedSupport/lib/new_a.so".
    if (section == QLatin1String("common_client"))
        s = QStringLiteral("SharedSupport/") + s;
    return s;
}
