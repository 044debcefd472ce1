#pragma once

#include <QHash>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include "asyncfunc.h"
#include "downloadreplacelist.h"
#include "patchentry.h"

class Configuration;
class QSettings;

// Number of keys over all groups of the product ini (keys before the first
// group do not count).
int countProductIniKeys(QSettings& settings);
// 1 win32, 2 win64, 3 linux32, 4 linux64, 5 mac, 0 anything else; the name is
// lower-cased and compared exactly.
int osIdFromName(const QString& name);
// The system this updater installs for: 5.
int currentOsId();

// Reads the verified product ini on a pool thread, compares it with the
// installation and the working folder, and fills the five work lists: what is
// missing or changed is downloaded (as a patch where the installed file is a
// known base), what is current is left alone (in step one copied into the
// working folder, and a copy that does not come out whole fails the reading).
// Every path of the ini is checked here, before any list holds it.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // The result storage is shared with the task, which may be destroyed while
    // the job still runs.
    MakeDownloadReplaceListFunc(Configuration* cfg, const QSharedPointer<DownloadReplaceList>& result);

    bool run() override;

    Configuration* m_config;
    QSharedPointer<DownloadReplaceList> m_result;

private:
    enum LineResult { LINE_OK, LINE_SKIPPED, LINE_BAD };

    bool readGroup(QSettings& settings, const QString& group);
    bool readPatches(QSettings& settings, const QString& group, const QStringList& keys,
                     QMultiHash<QString, PatchEntry>* patches);
    bool readDeletes(QSettings& settings, const QString& group, const QStringList& keys);
    bool readInstallCommands(QSettings& settings, const QString& group, const QStringList& keys);
    LineResult readFileLine(QSettings& settings, const QString& group, const QString& key,
                            const QMultiHash<QString, PatchEntry>& patches);
    bool copyCurrentFile(const QString& local, const QString& installPath, const QString& digest);
    void queue(const DownloadEntry& download, const ReplaceEntry& replace);
    void fillCommandDigests();
    void step();
    bool invalidLine(const QString& group);
    // Takes the working-folder files that one line names; false, taking
    // none, when another line has named one of them already, the line
    // names one file twice, or one of them is one of the updater's own.
    bool claimWorkingNames(const QStringList& names);

    // Copies of the settings the run needs, taken when the job is made.
    QString m_tempDir;
    QString m_qm7Dir;
    int m_clientUpdate;
    int m_total = 0;
    int m_done = 0;
    // Download digest of every whole-file line, by key: what an install
    // command must match before it is started.
    QHash<QString, QString> m_wholeFileDigests;
    // The files in the working folder that the lines read so far name, case
    // folded: every download lands there under its key, and step one builds
    // every install path there too. Two lines naming one file would have one
    // download overwrite the other unchecked, or two replacements work on one
    // installed file; the installation's file system may not tell case apart,
    // so names that differ only in case are one file.
    QSet<QString> m_workingNames;
    // Install path of every whole-file line whose installed copy is current,
    // by key: where an install command that no download brings comes from.
    QHash<QString, QString> m_currentInstallPaths;
};
