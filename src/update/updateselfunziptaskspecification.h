#pragma once

#include <QList>

#include "composedtaskspecification.h"
#include "replaceentry.h"

class Configuration;

// Step one: builds the new updater in the working folder from the downloads
// (unpacking packed files, patching copies of installed ones), then makes it
// runnable: executable permissions, the links of its bundle to the shared
// Frameworks and Plugins folders, its session file and its translations.
// The installation is not touched. A failed subtask or a failure to make the
// result runnable fails the task, so that no broken updater is started. The
// copies of installed files that the patches start from are dropped once the
// subtasks have ended, whatever their outcome.
class UpdateSelfUnzipTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry>* replaces, Configuration* cfg, QObject* parent,
                                     qreal weight);

    QList<ReplaceEntry>* m_replaces; // not owned
    Configuration* m_config;

    // The program of the new updater that step one builds in workDir.
    static QString updaterProgramIn(const QString& workDir);

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;

    void makeSubtasksAndStart();

private:
    // A copy of an installed file that a patch starts from, made by this
    // attempt; ownFolder: it lies in a folder made for it alone.
    struct OldCopy
    {
        QString path;
        bool ownFolder;
    };

    void dropOldCopies();
    bool setPermissionsAndDropPackedSources();
    bool linkSharedFolders();
    void copyTranslations();

    QList<OldCopy> m_oldCopies;
};
