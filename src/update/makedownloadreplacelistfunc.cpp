/*
 * Turns the lines of the product ini into work lists in one pass over its groups. Each group has
 * its patch lines set apart first, then goes to the reader for deletions, install commands or
 * files. A file line is settled by hashing the installed file, and queue() drops downloads that
 * already lie complete in the working folder. Readers share the set of claimed working names and
 * two maps by key, which fillCommandDigests() joins to the commands at the end. A false from a
 * reader ends the whole run, and the result may then be partly filled.
 */
#include "makedownloadreplacelistfunc.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include "checksigfunc.h"
#include "configuration.h"
#include "besidefile.h"
#include "filemove.h"
#include "filereplacetaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "replacejournal.h"
#include "productinipath.h"

namespace {

const QString kFieldSeparator = QStringLiteral("::");
const QString kPatchSuffix = QStringLiteral("_patch_");
const QString kPlaceholder = QStringLiteral("__QM7_DIR__");

// A size field: a decimal byte count, 0 when the text is no number.
quint64 sizeField(const QString& text)
{
    bool ok = false;
    const quint64 value = text.toULongLong(&ok);
    return ok ? value : 0;
}

// path (relative, inside the working folder or the installation) would be
// one of the updater's own files: the journal, kept or set-aside originals
// and the product inis in the working folder, which a download or a step-one
// copy would overwrite and a later session would read or remove as its own;
// or a file that the replacement makes beside an installed one and sweeps as
// a leftover. Case does not count, as on the installation's file system.
bool namesOwnEntry(const QString& path)
{
    // For "a/b/c.bin" the journal, set-aside and ini names are compared with "a", since those lie
    // at the top of the folder; the beside-file test looks at "c.bin", since such files can lie at
    // any depth.
    const QString first = path.section(QLatin1Char('/'), 0, 0);
    const QString last = path.section(QLatin1Char('/'), -1);
    if (ReplaceJournal::isOwnEntryName(first) || FileReplaceTaskSpecification::isAsideFolderName(first)
        || BesideFile::isOurName(last.toCaseFolded()))
        return true;
    // The ini names of both steps are refused whichever step is running.
    for (int step = 0; step < 2; ++step) {
        for (const QString& name : IniDownloadTaskSpecification::localFileNames(step)) {
            if (first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

bool fileMatches(const QString& path, const QString& digest)
{
    // Runs the check directly instead of queueing it, so the hashing is done on the thread that
    // already runs this job.
    CheckSigFunc check(path, digest);
    return check.run();
}

} // namespace

// Gives the total that step() divides by. Patch lines and install commands are counted but do not
// call step(), so with 10 keys, 3 of them of those kinds, the last progress value is 0.7.
int countProductIniKeys(QSettings& settings)
{
    int count = 0;
    for (const QString& group : settings.childGroups()) {
        settings.beginGroup(group);
        count += settings.allKeys().size();
        settings.endGroup();
    }
    return count;
}

int osIdFromName(const QString& name)
{
    const QString lower = name.toLower();
    if (lower == QLatin1String("win32"))
        return 1;
    if (lower == QLatin1String("win64"))
        return 2;
    if (lower == QLatin1String("linux32"))
        return 3;
    if (lower == QLatin1String("linux64"))
        return 4;
    if (lower == QLatin1String("mac"))
        return 5;
    // Never equals currentOsId(), so a command listed only for unknown system names is left out
    // without an error.
    return 0;
}

int currentOsId()
{
    return 5;
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration* cfg,
                                                         const QSharedPointer<DownloadReplaceList>& result)
    : m_config(cfg)
    , m_result(result)
    , m_tempDir(cfg->m_tempDir)
    , m_qm7Dir(cfg->m_qm7Dir)
    , m_clientUpdate(cfg->m_clientUpdate)
{
}

bool MakeDownloadReplaceListFunc::run()
{
    m_result->clear();
    // A second run on the same object must start without these: names left in m_workingNames would
    // make its own lines look like duplicates.
    m_wholeFileDigests.clear();
    m_workingNames.clear();
    m_currentInstallPaths.clear();
    const QString prodIni =
        m_tempDir + QLatin1Char('/') + IniDownloadTaskSpecification::productIniName(m_clientUpdate);
    qDebug() << "prodIni" << prodIni;
    emit message(tr("Compiling download and replace list for ")
                 + (m_clientUpdate ? tr("client") : tr("updater")));

    QSettings settings(prodIni, QSettings::IniFormat);
    m_total = countProductIniKeys(settings);
    if (m_total == 0) {
        emit message(tr("No files in product ini"));
        return false;
    }
    m_done = 0;
    for (const QString& group : settings.childGroups()) {
        settings.beginGroup(group);
        const bool ok = readGroup(settings, group);
        settings.endGroup();
        if (!ok)
            return false;
    }
    // Has to wait for all groups, because the file line that names a command's program may be read
    // after the command.
    fillCommandDigests();
    return true;
}

bool MakeDownloadReplaceListFunc::readGroup(QSettings& settings, const QString& group)
{
    // Patch lines are taken out first, so that file lines can look patches up by target wherever
    // they stand in the group. Only keys that end in the suffix count: "app_patch_" is a patch,
    // "app_patch_2" is a file line. A patch serves file lines of its own group only.
    QStringList keys = settings.allKeys();
    QStringList patchKeys;
    for (auto it = keys.begin(); it != keys.end();) {
        if (it->endsWith(kPatchSuffix)) {
            patchKeys << *it;
            it = keys.erase(it);
        } else {
            ++it;
        }
    }
    QMultiHash<QString, PatchEntry> patches;
    if (!readPatches(settings, group, patchKeys, &patches))
        return false;

    if (group == QLatin1String("delete"))
        return readDeletes(settings, group, keys);
    if (group == QLatin1String("preinstall") || group == QLatin1String("postinstall"))
        return readInstallCommands(settings, group, keys);
    // A skipped line does not stop the group; only LINE_BAD does.
    for (const QString& key : qAsConst(keys)) {
        if (readFileLine(settings, group, key, patches) == LINE_BAD)
            return false;
    }
    return true;
}

bool MakeDownloadReplaceListFunc::readPatches(QSettings& settings, const QString& group,
                                              const QStringList& keys,
                                              QMultiHash<QString, PatchEntry>* patches)
{
    for (const QString& key : keys) {
        // The fields are patch digest, patch size, base digest, base size and target:
        // "p::40::b::90::bin/app" is a 40-byte patch that turns the "bin/app" with digest b into
        // the new one.
        const QStringList fields = settings.value(key).toString().split(kFieldSeparator);
        // Claiming comes last, since it records the name and should do so only for a line that
        // passed the other tests. One bad patch line fails the run.
        if (fields.size() != 5 || !ProductIniPath::isInside(m_tempDir, key)
            || !ProductIniPath::isPlainRelative(fields.at(4)) || !claimWorkingNames({key}))
            return invalidLine(group);
        PatchEntry patch;
        patch.section = group;
        patch.name = key;
        patch.hash = fields.at(0);
        patch.size = sizeField(fields.at(1));
        patch.baseHash = fields.at(2);
        patch.baseSize = sizeField(fields.at(3));
        patch.target = fields.at(4);
        // One target can have several patches, each for a different base, hence the multi-hash.
        patches->insert(patch.target, patch);
        qDebug() << "ADD PATCH" << patch.target << key << patch.hash << patch.size << patch.baseHash
                 << patch.baseSize;
    }
    return true;
}

bool MakeDownloadReplaceListFunc::readDeletes(QSettings& settings, const QString& group,
                                              const QStringList& keys)
{
    for (const QString& key : keys) {
        step();
        // The entry itself is removed as it stands, a link as a link; only the
        // folders on the way to it must lie inside the installation.
        if (!ProductIniPath::isInside(m_qm7Dir, key, false))
            return invalidLine(group);
        const QFileInfo info(m_qm7Dir + QLatin1Char('/') + key);
        // exists() follows links and is false for a dangling one, so isSymLink() is needed to have
        // such a link deleted too.
        if (!info.exists() && !info.isSymLink())
            continue;
        // Text that is no number reads as 0 and so lists the entry. Codes below 10 and 11 itself
        // are listed, 10 and those from 12 on are not; only 2 sets the entry's flag.
        const int code = settings.value(key).toInt();
        if (code < 10 || code == 11)
            m_result->deletes << DeleteEntry(key, code == 2);
    }
    return true;
}

bool MakeDownloadReplaceListFunc::readInstallCommands(QSettings& settings, const QString& group,
                                                      const QStringList& keys)
{
    QList<InstallCommand>& list =
        group == QLatin1String("preinstall") ? m_result->preInstall : m_result->postInstall;
    for (const QString& key : keys) {
        // The value is a comma-separated list whose first two items are split again.
        // "mac::win64,-d::__QM7_DIR__,optional" gives the systems mac and win64, the arguments
        // "-d" and the installation folder, and required = false. With the third item absent or
        // different the command is required.
        const QStringList items = settings.value(key).toStringList();
        qDebug() << "prepostinstall cmd" << key << "v" << items;
        if (items.isEmpty())
            continue;
        // The program is started from the working folder under this name.
        if (!ProductIniPath::isBareName(key) || !ProductIniPath::staysInside(m_tempDir, key, true))
            return invalidLine(group);
        const QStringList osNames = items.at(0).split(kFieldSeparator);
        QStringList args = items.size() > 1 ? items.at(1).split(kFieldSeparator) : QStringList();
        const bool required = !(items.size() > 2 && items.at(2) == QLatin1String("optional"));
        qDebug() << "--->" << key << "os list" << osNames << "args" << args << "required"
                 << (required ? "true" : "false");
        // Replaced after the split, so that a "::" in the installation folder's path cannot break
        // an argument in two.
        for (QString& arg : args)
            arg.replace(kPlaceholder, m_qm7Dir);
        qDebug() << "replaced args: " << args;
        for (const QString& os : osNames) {
            if (osIdFromName(os) == currentOsId())
                list << InstallCommand(key, args, required);
        }
    }
    return true;
}

// Two fields describe a whole file, digest and size. Five describe a packed one:
// "p::40::u::100::bin/app" is a 40-byte download with digest p that becomes the 100-byte "bin/app"
// with digest u. A missing file is queued in full, one that matches a patch base is queued as that
// patch, and one that differs from the expected digest is queued in full. What remains is current.
MakeDownloadReplaceListFunc::LineResult
MakeDownloadReplaceListFunc::readFileLine(QSettings& settings, const QString& group,
                                          const QString& key,
                                          const QMultiHash<QString, PatchEntry>& patches)
{
    step();
    // A key that leaves the working folder is a broken release even when its
    // value cannot be read back.
    if (!ProductIniPath::isInside(m_tempDir, key)) {
        invalidLine(group);
        return LINE_BAD;
    }
    const QStringList fields = settings.value(key).toString().split(kFieldSeparator);
    // A wrong number of fields costs only this line, with a warning, while an unacceptable path
    // further down fails the run.
    if (fields.size() != 2 && fields.size() != 5) {
        invalidLine(group);
        return LINE_SKIPPED;
    }
    const bool packed = fields.size() == 5;
    DownloadEntry download{group, key, fields.at(0), sizeField(fields.at(1))};
    ReplaceEntry replace;
    replace.section = group;
    replace.name = key;
    if (packed) {
        replace.hash = fields.at(2);
        replace.size = sizeField(fields.at(3));
        replace.target = fields.at(4);
    }
    const QString installPath = replace.installPath(QString());
    // The download lands in the working folder under its key; the result is
    // installed under its install path, which step one builds in the working
    // folder as well.
    // A whole file is downloaded straight to its install path; a packed one
    // must not be unpacked onto itself.
    QStringList names{key};
    // A whole file whose install path is its key claims one name, as claiming it twice would be
    // refused. A packed line always claims both, so one whose install path equals its key, even in
    // another case, is rejected.
    if (packed || installPath != key)
        names << installPath;
    // The install path is tested against both roots because it is joined to the installation
    // folder below and to the working folder in copyCurrentFile().
    if ((packed && !ProductIniPath::isPlainRelative(replace.target))
        || !ProductIniPath::isInside(m_qm7Dir, installPath)
        || !ProductIniPath::isInside(m_tempDir, installPath) || !claimWorkingNames(names)) {
        invalidLine(group);
        return LINE_BAD;
    }
    // Recorded before the returns below, so that a command gets its digest whether its program is
    // queued or current.
    if (!packed)
        m_wholeFileDigests.insert(key, download.hash);

    const QString local = m_qm7Dir + QLatin1Char('/') + installPath;
    const bool localExists = QFile::exists(local);
    // Whole-file lines leave the target empty and so are never patched.
    const bool havePatches = !replace.target.isEmpty() && patches.contains(replace.target);
    qDebug() << "CHECK PATCH" << replace.target << localExists << (havePatches ? "true" : "false");
    if (!localExists) {
        queue(download, replace);
        return LINE_OK;
    }
    if (havePatches) {
        // values() lists the most recently inserted first.
        for (const PatchEntry& patch : patches.values(replace.target)) {
            const bool match = fileMatches(local, patch.baseHash);
            qDebug() << "Check Sig" << local << patch.baseHash << "=>" << match;
            if (match) {
                // Only the download is switched to the patch. The replace entry keeps its name,
                // digest and target and merely notes which patch to use.
                replace.patch = patch.name;
                download.name = patch.name;
                download.hash = patch.hash;
                download.size = patch.size;
                qDebug() << "Found patch for" << key << local;
                queue(download, replace);
                return LINE_OK;
            }
        }
    }
    // The installed file is compared with what installing would produce: the download itself for a
    // whole file, the unpacked content (third field) for a packed one.
    const QString expected = replace.target.isEmpty() ? fields.at(0) : fields.at(2);
    if (!fileMatches(local, expected)) {
        queue(download, replace);
        return LINE_OK;
    }
    // Packed lines are left out, since their key names the container and not a file that could be
    // run.
    if (!packed)
        m_currentInstallPaths.insert(key, installPath);
    if (m_clientUpdate == 0 && !copyCurrentFile(local, installPath, expected))
        return LINE_BAD;
    return LINE_OK;
}

bool MakeDownloadReplaceListFunc::copyCurrentFile(const QString& local, const QString& installPath,
                                                  const QString& digest)
{
    const QString dst = m_tempDir + QLatin1Char('/') + installPath;
    // A copy that an earlier attempt of this session made is kept only when
    // it is whole; anything else of that name goes.
    const QFileInfo existing(dst);
    // isFile() follows links, so a link to a matching file needs the second test to be turned
    // down.
    if (existing.isFile() && !existing.isSymLink() && fileMatches(dst, digest))
        return true;
    // A failed removal need not return here: QFile::copy() does not overwrite, so the copy below
    // fails and reports it.
    if (FileMove::entryExists(dst) && !QFile::remove(dst))
        qDebug() << "Could not remove" << dst;
    const QString dstDir = QFileInfo(dst).absolutePath();
    if (!QDir(dstDir).exists())
        QDir().mkpath(dstDir);
    // Step two starts from what lies here: a short or failed copy would leave
    // it an incomplete updater.
    const bool copied = QFile::copy(local, dst) && fileMatches(dst, digest);
    qDebug() << "Copying updater files:" << local << "to" << dst << (copied ? "true" : "false");
    if (!copied)
        emit message(tr("Could not copy '%1' into the working folder").arg(local));
    return copied;
}

void MakeDownloadReplaceListFunc::queue(const DownloadEntry& download, const ReplaceEntry& replace)
{
    // The replacement is listed even if the download is not needed, since a file fetched earlier
    // still has to be installed. For a patched file the name looked up here is the patch's.
    m_result->replaces << replace;
    const QString resume = m_tempDir + QLatin1Char('/') + download.name;
    if (QFile::exists(resume) && fileMatches(resume, download.hash))
        return;
    m_result->downloads << download;
    qDebug() << "Queueing download:" << replace.name;
}

void MakeDownloadReplaceListFunc::fillCommandDigests()
{
    for (QList<InstallCommand>* list : {&m_result->preInstall, &m_result->postInstall}) {
        for (InstallCommand& command : *list) {
            // value() yields an empty string for a key no whole-file line has, which marks the
            // command as one not to run. The lookup is by exact case, unlike the claimed names.
            command.hash = m_wholeFileDigests.value(command.command);
            command.installedPath = m_currentInstallPaths.value(command.command);
        }
    }
}

void MakeDownloadReplaceListFunc::step()
{
    ++m_done;
    // m_total is not zero here, because run() returns before reading any line when there are no
    // keys.
    emit progress(qreal(m_done) / qreal(m_total));
}

bool MakeDownloadReplaceListFunc::claimWorkingNames(const QStringList& names)
{
    QSet<QString> folded;
    for (const QString& name : names) {
        const QString key = name.toCaseFolded();
        // The local set catches a name repeated within one line, and the shared set one taken by
        // an earlier line. Merging only after the loop keeps a refused line from leaving some of
        // its names behind.
        if (folded.contains(key) || m_workingNames.contains(key) || namesOwnEntry(name))
            return false;
        folded.insert(key);
    }
    m_workingNames.unite(folded);
    return true;
}

// Always false, so that the bool readers can return it directly; readFileLine() ignores it and
// picks its own result.
bool MakeDownloadReplaceListFunc::invalidLine(const QString& group)
{
    emit message(tr("Warning: product ini contains invalid line in section %1").arg(group));
    return false;
}
