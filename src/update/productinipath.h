#pragma once

#include <QString>

// The rules that every path taken from the product ini must meet before any
// work list holds it. The file is signed, so a path that breaks them is a
// broken release and fails the whole reading.
class ProductIniPath
{
public:
    // Non-empty, relative, and made only of plain components: no empty, "."
    // or ".." component (so no leading, trailing or doubled "/").
    static bool isPlainRelative(const QString& rel);
    // A plain relative path of a single component.
    static bool isBareName(const QString& name);
    // root + "/" + rel stays inside root with every link that exists along the
    // way resolved; a dangling link along the way counts as leading out. With
    // resolveLast false the last component is taken as it stands (a link there
    // is an entry of its own, as for a deletion).
    static bool staysInside(const QString& root, const QString& rel, bool resolveLast);
    // isPlainRelative and staysInside together.
    static bool isInside(const QString& root, const QString& rel, bool resolveLast = true);
};
