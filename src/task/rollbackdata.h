#pragma once

#include <QString>

class QObject;

// One recorded change to the file system that can be undone.
class RollbackData
{
public:
    enum Op {
        FILE_RENAME = 0, // undo: rename path back to originalPath
        FILE_CREATE = 1, // undo: delete the file path
        DIR_CREATE = 2,  // undo: remove the (empty) folder path
        FILE_RESTORE = 3 // undo: put the kept copy path back over originalPath
    };

    // A rename from originalPath to path (FILE_RENAME), or the installed file
    // originalPath replaced while path keeps its original (FILE_RESTORE).
    RollbackData(int op, const QString& originalPath, const QString& path);
    // A created file or folder; op must not be FILE_RENAME or FILE_RESTORE.
    RollbackData(int op, const QString& path);

    // Undoes this change; on failure sends a warning line to receiver and
    // returns false.
    bool rollback(QObject* receiver) const;

    // Invokes receiver's "message" method with text (nothing for a null receiver).
    static void message(QObject* receiver, const QString& text);

    QString path;
    QString originalPath;
    int op;
};
