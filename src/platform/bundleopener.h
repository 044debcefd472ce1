#pragma once

#include <QString>

// Opens an application bundle the way the desktop does it on the original
// platform: the program named by CFBundleExecutable in Contents/Info.plist
// (or, without that key, the bundle's name without ".app") is started from
// Contents/MacOS/, detached, with no arguments. Never runs a system "open"
// tool: on Linux that name belongs to an unrelated console program.
class BundleOpener
{
public:
    BundleOpener() = delete;

    // The program name that Info.plist gives under CFBundleExecutable, or
    // an empty text when the file, the key or its string is missing or the
    // file is no XML property list.
    static QString plistExecutableName(const QString& infoPlistPath);

    // The absolute path of the bundle's program. Empty, with *error saying
    // why, when the bundle is no folder, the name found would lead out of
    // Contents/MacOS (a "/", "." or ".."), or the program is missing or not
    // executable.
    static QString executablePath(const QString& bundlePath, QString* error = nullptr);

    // Starts the bundle's program detached (it outlives the caller), with the
    // bundle's Contents/MacOS as its working folder. False, with *error, when
    // there is no program to start or the start fails.
    static bool open(const QString& bundlePath, QString* error = nullptr);
};
