#pragma once

#include "fastfileoptaskspecification.h"

class ReplaceJournal;

// Creates a folder together with every missing folder above it, outermost
// first, recording one DIR_CREATE per level it created.
class DirCreateTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    DirCreateTaskSpecification(const QString& path, RollbackDataList* rollback, QObject* parent, qreal weight);

    // The folder must lie inside root: every level is checked for links out
    // of it just before it is made, and each level is written to journal
    // (when given) before it is made.
    void confineTo(const QString& root, ReplaceJournal* journal);

    bool doOp() override;

    bool mkdirRecursive(const QString& path);

private:
    QString m_root;
    ReplaceJournal* m_journal = nullptr;
};
