// The file replacement killed at random moments in a process of its own: every
// installed path holds its old file or its new one, whole and with its mode,
// and a session that goes on in the same working folder either completes the
// update or, when it fails, puts every file back. Also the pieces it rests
// on: the names beside installed files, kept originals, the journal.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "besidefile.h"
#include "dircreatetaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "replacejournal.h"
#include "support/ensemblepatchfixture.h"
#include "support/packedfixture.h"
#include "support/releasefixture.h"
#include "support/testfiles.h"
#include "support/treedigest.h"

using namespace testsupport;

namespace {

// The bodies differ in length as well as in text: 27 bytes 400 times make 10800, 28 bytes 420
// times make 11760. A patched tool can therefore not pass for the old one by its size.
const QByteArray kOldTool = QByteArray("old tool body, version one\n").repeated(400);
const QByteArray kNewTool = QByteArray("new tool body, version two!\n").repeated(420);

QByteArray pattern(int size, char seed)
{
    // Filled by arithmetic alone, so each call with the same size and seed gives the same bytes,
    // and a hash taken of one copy fits the other.
    QByteArray out(size, '\0');
    // Steps of 7 modulo 61 would repeat every 61 bytes; i / 251 shifts the sequence by one every
    // 251 bytes and breaks that. At i = 251 the sum is 1757 + 1 = 1758, which leaves 50, where
    // 1757 alone would leave 49. With seed 'a' (97) the values reach 157, past ASCII, so the
    // result is binary data and not text.
    for (int i = 0; i < size; ++i)
        out[i] = char(seed + (i * 7 + i / 251) % 61);
    return out;
}

// path -> its listing line
QMap<QString, QString> byPath(const QStringList& listing, QStringList* leftovers = nullptr)
{
    QMap<QString, QString> out;
    for (const QString& line : listing) {
        // The key is the text before the first blank, so the fixture's paths must hold no blanks:
        // two paths alike up to a blank would fall on one key and the later line would win.
        const QString path = line.section(' ', 0, 0);
        // Only the last path component is judged. A killed run may leave half-written files beside
        // installed ones; they are neither old nor new, so they are kept out of the map and the
        // per-path comparison does not stumble over them.
        if (BesideFile::isOurName(path.section('/', -1))) {
            if (leftovers)
                leftovers->append(path);
            continue;
        }
        out.insert(path, line);
    }
    return out;
}

// Holds one release and one installation that the rounds share. The release is built once; the
// installation is put back by resetInstallation() before each run that has to start from the old
// state. oldTree is taken in SetUp, but newTree only exists after the test has let one run finish,
// so expectEveryPathOldOrNew() must not be called before that.
class ReplaceKillTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fx.isValid());
        makeRelease();
        // A fatal assertion returns only from the function it stands in, so the wrapper is needed
        // to stop here as well when the reset fails.
        ASSERT_NO_FATAL_FAILURE(resetInstallation());
        // Taken right after a reset, so it equals what every later reset must produce again; a
        // file added to resetInstallation() enters it by itself.
        oldTree = treeListing(fx.installDir());
    }

    // The release: whole, gzip-packed, LZMA2-packed and patched files, new
    // ones in new folders, and many small ones; the downloads lie in the
    // working folder. Kept across the rounds.
    void makeRelease()
    {
        QString ini = "[client]\n";
        // A packed entry has five fields: hash and size of the download, hash and size of the
        // installed file, then the target path. A whole file, below, needs only one hash and size,
        // because the download is the installed file and its name is the target.
        const auto line = [](const QByteArray& download, const QByteArray& installed, const QString& target) {
            // The markers are filled one call at a time. Hex digits and sizes hold no percent
            // sign, so an inserted value cannot be mistaken for a later marker; the target, which
            // is free text, goes in last.
            return QString("%1::%2::%3::%4::%5")
                .arg(sha512Hex(download)).arg(download.size())
                .arg(sha512Hex(installed)).arg(installed.size()).arg(target);
        };
        const auto whole = [&](const QString& name, const QByteArray& data) {
            ASSERT_TRUE(fx.put(fx.work(name), data, 0600));
            ini += QString("%1=%2::%3\n").arg(name, sha512Hex(data)).arg(data.size());
        };
        const auto packed = [&](const QString& name, const QByteArray& download, const QByteArray& data,
                                const QString& target) {
            ASSERT_TRUE(fx.put(fx.work(name), download, 0600));
            ini += name + "=" + line(download, data, target) + "\n";
        };
        whole("changed.txt", "new changed content");
        packed("lib/libfoo.dylib._lzma2_", makePackedFile(pattern(1 << 20, 'a')), pattern(1 << 20, 'a'),
               "lib/libfoo.dylib");
        // 3 << 20 is 3145728 bytes. Together with the 1 MiB library it makes unpacking and writing
        // a larger part of the run than the small files alone would.
        const QByteArray data = pattern(3 << 20, 'k');
        packed("data.bin.gz", makeGzipFile(data), data, "data.bin");
        packed("Frameworks/new.dylib._lzma2_", makePackedFile("a new library"), "a new library",
               "Frameworks/new.dylib");
        whole("new/dir/fresh.txt", "a new file in a new folder");
        const QByteArray patch = makeEnsemblePatch(kOldTool, kNewTool);
        ASSERT_FALSE(patch.isEmpty());
        ASSERT_TRUE(fx.put(fx.work("tool_patch_"), patch, 0600));
        // No download of this name is put into the working folder; its hash and size are those of
        // the word "unused". The new tool therefore has to come out of the patch, and this entry
        // supplies the hash and size the result must have.
        ini += "tool._lzma2_=" + line("unused", kNewTool, "tool") + "\n";
        // Here the third and fourth fields describe the file the patch applies to, the old tool,
        // and not the result. Both entries name the same target.
        ini += "tool_patch_=" + line(patch, kOldTool, "tool") + "\n";
        // Sizes run from 2000 to 6500 bytes and each file has its own seed, so no two of them
        // could be exchanged without the listing showing it.
        for (int i = 0; i < 16; ++i)
            whole(QString("small/f%1.txt").arg(i), pattern(2000 + i * 300, char('A' + i)));
        // Hash and size (9 bytes) already match the installed keep.txt, and no download is
        // provided, so the update has to leave that file alone.
        ini += "keep.txt=" + sha512Hex("unchanged") + "::9\n";
        ASSERT_TRUE(fx.writeProductIni(ini));
        // Signing comes last because a signature covers the finished text; a line added to the ini
        // afterwards would no longer match it.
        ASSERT_TRUE(fx.signProductIni());
    }

    // The installation before the update; what a session left in the working
    // folder (journal, kept originals) goes.
    void resetInstallation()
    {
        // The whole folder goes, not just the known files, since a finished or killed run also
        // leaves new files, new folders and half-written ones that are not in the list below.
        ASSERT_TRUE(QDir(fx.installDir()).removeRecursively());
        ASSERT_TRUE(fx.put(fx.installed("keep.txt"), "unchanged", 0600));
        // The modes differ from file to file, so a replacement or a restore that gives a file some
        // default mode shows up in the listing.
        ASSERT_TRUE(fx.put(fx.installed("changed.txt"), "old changed", 0640));
        ASSERT_TRUE(fx.put(fx.installed("lib/libfoo.dylib"), "old foo", 0644));
        ASSERT_TRUE(fx.put(fx.installed("data.bin"), "old data", 0604));
        ASSERT_TRUE(fx.put(fx.installed("tool"), kOldTool, 0700));
        // 010 is octal, so i % 8 becomes the group digit of the mode: file 0 gets 0600, file 5
        // gets 0650, file 7 gets 0670, and file 8 starts again at 0600.
        for (int i = 0; i < 16; ++i)
            ASSERT_TRUE(fx.put(fx.installed(QString("small/f%1.txt").arg(i)), "old small", 0600 + (i % 8) * 010));
        // The result is not checked, because after a run that came to its end there is no journal
        // to remove. The downloads beside it stay for the next round.
        QFile::remove(ReplaceJournal::pathIn(fx.workDir()));
        for (const QString& kept : QDir(fx.workDir()).entryList({"kept-*"}, QDir::Dirs | QDir::NoDotAndDotDot))
            ASSERT_TRUE(QDir(fx.work(kept)).removeRecursively());
    }

    // Runs the replacement to its end; its exit code.
    int run(bool fail)
    {
        QProcess p;
        p.start(QM7_REPLACERUN_PATH, {fx.workDir(), fx.installDir(), fail ? "fail" : "run"});
        EXPECT_TRUE(p.waitForFinished(120000));
        // A crash gives -1, which is neither the 0 expected of a completed run nor the 3 expected
        // of a failed one, so it cannot be taken for either.
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    // Starts the replacement and kills it delayUs after it has begun; a
    // negative delay lets it run to its end. *tookUs: from the start of the
    // replacement to the end of the process.
    void runAndKill(qint64 delayUs, qint64* tookUs = nullptr)
    {
        QProcess p;
        p.start(QM7_REPLACERUN_PATH, {fx.workDir(), fx.installDir(), "run"});
        ASSERT_TRUE(p.waitForStarted());
        // A read may bring only part of a line, so the loop waits until a whole one is there; each
        // single wait may last up to 60 seconds.
        while (!p.canReadLine())
            ASSERT_TRUE(p.waitForReadyRead(60000));
        // The helper prints this line when it is about to replace files. Starting the clock only
        // now keeps process start and preparation out of the delay, so that delays are spent on
        // the replacement itself.
        ASSERT_EQ(p.readLine(), QByteArray("replacing\n"));
        QElapsedTimer clock;
        clock.start();
        if (delayUs >= 0) {
            // SIGKILL cannot be caught, so the process gets no chance to tidy up, flush or roll
            // back. A delay longer than the replacement simply finds it ended, which the caller
            // has to reckon with.
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            ::kill(pid_t(p.processId()), SIGKILL);
        }
        // Without waiting for the process to be gone, the tree could still change while the caller
        // lists it.
        ASSERT_TRUE(p.waitForFinished(60000));
        if (tookUs)
            *tookUs = clock.nsecsElapsed() / 1000;
    }

    // Every installed path old or new, as a whole file with its mode.
    void expectEveryPathOldOrNew(const QString& what)
    {
        const QMap<QString, QString> before = byPath(oldTree);
        const QMap<QString, QString> after = byPath(newTree);
        const QMap<QString, QString> now = byPath(treeListing(fx.installDir()));
        // First pass: a path of the old installation may change its content but must never be
        // missing, not even for the moment between two renames.
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            EXPECT_TRUE(now.contains(it.key())) << what.toStdString() << ": " << it.key().toStdString() << " is gone";
        // Second pass: each line present must equal the old or the new one in full. value() gives
        // an empty string for an unknown path, which equals no listing line, so a path belonging
        // to neither tree fails here. A new file that is not there yet is fine and is not asked
        // for.
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            EXPECT_TRUE(it.value() == before.value(it.key()) || it.value() == after.value(it.key()))
                << what.toStdString() << ": " << it.value().toStdString();
    }

    ReleaseFixture fx;
    QStringList oldTree;
    QStringList newTree;
};

TEST_F(ReplaceKillTest, KilledAnywhereEveryFileIsOldOrNewAndALaterSessionCompletesOrRestores)
{
    // The whole run once: the new tree, and how long the replacement takes.
    qint64 replaceUs = 0;
    ASSERT_NO_FATAL_FAILURE(runAndKill(-1, &replaceUs));
    newTree = treeListing(fx.installDir());
    // If the release changed nothing, old and new would be the same tree and every check below
    // would pass without proving anything.
    ASSERT_NE(newTree, oldTree);
    EXPECT_FALSE(QFile::exists(ReplaceJournal::pathIn(fx.workDir())));
    ASSERT_NO_FATAL_FAILURE(resetInstallation());

    int completed = 0, restored = 0, partly = 0;
    // Three seeds with six rounds each give 18 kills. Even rounds go on to completion, odd ones to
    // a failure, so each outcome is met 3 x 3 = 9 times.
    for (const unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        // Delays cover 0 up to the measured length of the whole replacement, both ends included.
        // The seeds are fixed but replaceUs is measured anew, so the moments of the kills still
        // vary from one test run to the next.
        std::uniform_int_distribution<qint64> delay(0, replaceUs);
        for (int round = 0; round < 6; ++round) {
            const QString what = QString("seed %1 round %2").arg(seed).arg(round);
            ASSERT_NO_FATAL_FAILURE(runAndKill(delay(random)));
            expectEveryPathOldOrNew(what);
            const QMap<QString, QString> now = byPath(treeListing(fx.installDir()));
            // Killed after the replacement had ended: the update is done and
            // nothing takes it back.
            const bool ended = now == byPath(newTree) && !QFile::exists(ReplaceJournal::pathIn(fx.workDir()));
            // Counts kills that left visible work behind: some paths new and some old, or
            // everything new with the journal still standing. Leftover names are filtered out by
            // byPath(), so a kill that only left a half-written file does not count.
            if (now != byPath(oldTree) && !ended)
                ++partly;
            if (round % 2 == 0) {
                // The same session goes on and completes the update.
                EXPECT_EQ(run(false), 0) << what.toStdString();
                // The full listings are compared, not the filtered maps, so leftovers beside
                // installed files must be gone too. Joined into one std::string, a difference is
                // printed as readable text.
                EXPECT_EQ(treeListing(fx.installDir()).join("\n").toStdString(), newTree.join("\n").toStdString())
                    << what.toStdString();
                ++completed;
            } else {
                // It goes on and fails: the installation is the old one.
                EXPECT_EQ(run(true), 3) << what.toStdString();
                // The failing session takes back what the journal still records. If the killed run
                // had already finished and removed its journal, there is nothing to take back and
                // the new tree is what must remain.
                EXPECT_EQ(treeListing(fx.installDir()).join("\n").toStdString(),
                          (ended ? newTree : oldTree).join("\n").toStdString())
                    << what.toStdString();
                ++restored;
            }
            // A journal surviving either outcome would make a later session undo changes that are
            // already settled.
            EXPECT_FALSE(QFile::exists(ReplaceJournal::pathIn(fx.workDir()))) << what.toStdString();
            ASSERT_NO_FATAL_FAILURE(resetInstallation());
        }
    }
    EXPECT_EQ(completed, 9);
    EXPECT_EQ(restored, 9);
    // The kills did land in the middle of the replacement now and then.
    EXPECT_GT(partly, 0);
}

// A name is accepted only with new- or old- followed by exactly six letters or digits, optionally
// with a .part-number-number ending. The refused cases each break one condition: seven characters,
// three, an underscore, a folder, something in front of the prefix, another word after it, or
// membership in the keep set.
TEST(BesideFileTest, OnlyOurOwnLeftoversAreRemoved)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString d = dir.path();
    ASSERT_TRUE(writeFile(d + "/outside-target", "not ours"));
    enum Kind { File, Link, Folder };
    const struct {
        const char* name;
        Kind kind;
        bool removed;
    } cases[] = {
        {".qm7-replace.new-abcDE9", File, true},
        {".qm7-replace.old-Zz0000", File, true},
        {".qm7-replace.new-abcDE9.part-1234-0", File, true},
        {".qm7-replace.old-linkAB", Link, true}, // the link itself, never its target
        {".qm7-replace.new-abcdefg", File, false},
        {".qm7-replace.new-abc", File, false},
        {".qm7-replace.new-ab_cde", File, false},
        {".qm7-replace.new-folder", Folder, false},
        {"x.qm7-replace.new-abcdef", File, false},
        {".qm7-replace.journal", File, false},
        {".qm7-replace.new-kept01", File, false}, // in the keep set
        {"ordinary.txt", File, false},
    };
    for (const auto& c : cases) {
        const QString path = d + "/" + c.name;
        if (c.kind == File)
            ASSERT_TRUE(writeFile(path, "x"));
        else if (c.kind == Link)
            ASSERT_TRUE(QFile::link(d + "/outside-target", path));
        else
            ASSERT_TRUE(QDir().mkdir(path));
    }
    int expected = 0;
    for (const auto& c : cases)
        expected += c.removed;
    // The keep set holds full paths, not bare names. The returned count must be 4, the number of
    // rows marked as removed.
    EXPECT_EQ(BesideFile::removeLeftovers(d, {d + "/.qm7-replace.new-kept01"}), expected);
    // exists() follows a link and is false when the target is missing; isSymLink() is asked as
    // well so that a link left dangling still counts as present.
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo(d + "/" + c.name).exists() || QFileInfo(d + "/" + c.name).isSymLink(), !c.removed)
            << c.name;
    EXPECT_EQ(readFile(d + "/outside-target"), QByteArray("not ours"));
}

TEST(BesideFileTest, KeptOriginalIsAHardLinkAndGoesBackOverTheNewFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString installed = dir.path() + "/app/client";
    ASSERT_TRUE(ReleaseFixture::put(installed, "old client", 0750));
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/keep"));
    const QString kept = BesideFile::keep(installed, dir.path() + "/keep");
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_TRUE(kept.startsWith(dir.path() + "/keep/kept-"));
    // Being the same entry means both names lead to one file on disk, so keeping an original costs
    // no copy, whatever its size.
    EXPECT_TRUE(BesideFile::sameEntry(kept, installed)); // no copy made
    const QString fresh = BesideFile::freshName(installed, BesideFile::NewFile);
    EXPECT_TRUE(BesideFile::isOurName(QFileInfo(fresh).fileName()));
    ASSERT_TRUE(ReleaseFixture::put(fresh, "new client", 0755));
    // The rename moves the name "client" to the new file. The old content stays reachable through
    // the kept link, which is why keep() must come before it.
    ASSERT_TRUE(BesideFile::renameOver(fresh, installed));
    EXPECT_EQ(readFile(installed), QByteArray("new client"));
    ASSERT_TRUE(BesideFile::putBack(kept, installed));
    EXPECT_EQ(readFile(installed), QByteArray("old client"));
    // Qt spells permissions with hex digits, so octal 0750 reads as 0x0750. The mask drops the
    // fourth digit, where Qt repeats the rights of the owner.
    EXPECT_EQ(QFile::permissions(installed) & 0x0fff, QFileDevice::Permissions(0x0750));
    EXPECT_FALSE(QFile::exists(kept));
    // A kept original whose file was never replaced is only dropped.
    const QString again = BesideFile::keep(installed, dir.path() + "/keep");
    // Both names are still the same file here. A POSIX rename between two links to one file does
    // nothing and leaves both, so putBack() has to remove the kept name itself.
    ASSERT_TRUE(BesideFile::putBack(again, installed));
    EXPECT_FALSE(QFile::exists(again));
    EXPECT_EQ(readFile(installed), QByteArray("old client"));
    // Nothing is put where something already stands unless asked to.
    ASSERT_TRUE(ReleaseFixture::put(fresh, "newer", 0644));
    // With the third argument true an existing target makes the call fail instead of being
    // overwritten.
    EXPECT_FALSE(BesideFile::renameOver(fresh, installed, true));
    EXPECT_EQ(readFile(installed), QByteArray("old client"));
}

TEST(BesideFileTest, OnAnotherFileSystemTheOriginalIsKeptBesideIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct stat a, b;
    // Differing device numbers show that the two folders lie on different file systems, where a
    // hard link from one to the other is impossible. Without such a pair the fallback cannot be
    // reached, so the test is skipped.
    if (::stat("/dev/shm", &b) != 0 || ::stat(QFile::encodeName(dir.path()).constData(), &a) != 0
        || a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    QTemporaryDir other("/dev/shm/qm7-keep-XXXXXX");
    ASSERT_TRUE(other.isValid());
    const QString installed = dir.path() + "/client";
    ASSERT_TRUE(ReleaseFixture::put(installed, "old client", 0700));
    const QString kept = BesideFile::keep(installed, other.path());
    ASSERT_FALSE(kept.isEmpty());
    // The link could not be made in the folder asked for, so it stands in the installed file's own
    // folder, under a name isKeptName() recognises.
    EXPECT_EQ(QFileInfo(kept).path(), dir.path());
    EXPECT_TRUE(BesideFile::isKeptName(QFileInfo(kept).fileName()));
    EXPECT_TRUE(BesideFile::sameEntry(kept, installed));
    // Put back from the other file system: through a copy beside the target.
    const QString copy = other.path() + "/copy";
    ASSERT_TRUE(ReleaseFixture::put(copy, "old client", 0700));
    ASSERT_TRUE(ReleaseFixture::put(installed + ".new", "new", 0644));
    ASSERT_TRUE(BesideFile::renameOver(installed + ".new", installed));
    // A rename cannot cross file systems either, so the content has to be copied first. The mode
    // must come along: 0700 from the kept file, not 0644 from the one being replaced.
    ASSERT_TRUE(BesideFile::putBack(copy, installed));
    EXPECT_EQ(readFile(installed), QByteArray("old client"));
    EXPECT_EQ(QFile::permissions(installed) & 0x0fff, QFileDevice::Permissions(0x0700));
    EXPECT_FALSE(QFile::exists(copy));
}

TEST(ReplaceJournalTest, ReadsBackWhatWasDoneAndIgnoresWhatIsNotOurs)
{
    ReleaseFixture fx;
    ASSERT_TRUE(fx.isValid());
    ASSERT_TRUE(fx.put(fx.installed("a.txt"), "old a", 0644));
    ASSERT_TRUE(fx.put(fx.installed("never.txt"), "untouched", 0644));
    ASSERT_TRUE(fx.put(fx.installed("made.txt"), "new made", 0644));
    ASSERT_TRUE(QDir().mkpath(fx.installed("newdir")));
    ASSERT_TRUE(fx.put(fx.outsideDir() + "/victim", "outside", 0644));
    ReplaceJournal journal(fx.workDir(), fx.installDir() + "/");
    const QString keptA = BesideFile::keep(fx.installed("a.txt"), journal.keepDir());
    const QString keptNever = BesideFile::keep(fx.installed("never.txt"), journal.keepDir());
    ASSERT_FALSE(keptA.isEmpty());
    ASSERT_TRUE(journal.record(RollbackData(RollbackData::DIR_CREATE, fx.installed("newdir"))));
    ASSERT_TRUE(journal.record(RollbackData(RollbackData::FILE_RESTORE, fx.installed("a.txt"), keptA)));
    ASSERT_TRUE(journal.record(RollbackData(RollbackData::FILE_RESTORE, fx.installed("never.txt"), keptNever)));
    ASSERT_TRUE(journal.record(RollbackData(RollbackData::FILE_CREATE, fx.installed("made.txt"))));
    // A record without its file, as when a run is killed between writing the line and making the
    // file. load() must pass over it.
    ASSERT_TRUE(journal.record(RollbackData(RollbackData::FILE_CREATE, fx.installed("absent.txt"))));
    ASSERT_TRUE(fx.put(fx.installed("a.txt.new"), "new a", 0644));
    ASSERT_TRUE(BesideFile::renameOver(fx.installed("a.txt.new"), fx.installed("a.txt")));
    // Lines nobody of ours writes, and one cut off by a kill.
    QFile file(journal.path());
    ASSERT_TRUE(file.open(QIODevice::Append));
    // Each line fails for one reason: a path outside, a path that begins with the installation
    // folder but leaves it through "..", a kept original lying outside, and an unknown word. Were
    // one obeyed, restoring would delete or move a file it has no claim to.
    file.write("created " + QFile::encodeName(fx.outsideDir()) + "/victim\n");
    file.write("created " + QFile::encodeName(fx.installDir()) + "/../outside/victim\n");
    file.write("kept " + QFile::encodeName(fx.outsideDir()) + "/victim " + QFile::encodeName(fx.installed("a.txt")) + "\n");
    file.write("unknown " + QFile::encodeName(fx.installed("a.txt")) + "\n");
    // No newline at the end: the path may be cut short and name a different file. keep-me is
    // created below, inside the installation, so only the missing newline can be the reason it is
    // spared.
    file.write("created " + QFile::encodeName(fx.installed("keep-me")));
    file.close();
    ASSERT_TRUE(fx.put(fx.installed("keep-me"), "x", 0644));

    QSet<QString> kept;
    // A second object reads the journal from disk, as a new session would, with nothing carried
    // over from the first one's memory.
    const RollbackDataList records = ReplaceJournal(fx.workDir(), fx.installDir() + "/").load(&kept);
    QStringList seen;
    for (const RollbackData& r : records.records())
        seen << QString("%1 %2 %3").arg(r.op).arg(QFileInfo(r.path).fileName(), QFileInfo(r.originalPath).fileName());
    // Three of the five records remain, in the order they were written. For a restore, path is the
    // kept file and originalPath the installed one.
    EXPECT_EQ(seen, (QStringList{QString("%1 newdir ").arg(RollbackData::DIR_CREATE),
                                 QString("%1 %2 a.txt").arg(RollbackData::FILE_RESTORE).arg(QFileInfo(keptA).fileName()),
                                 QString("%1 made.txt ").arg(RollbackData::FILE_CREATE)}));
    EXPECT_EQ(kept, QSet<QString>({keptA}));
    // never.txt was never replaced: its kept link is simply dropped.
    EXPECT_FALSE(QFile::exists(keptNever));
    EXPECT_EQ(readFile(fx.installed("never.txt")), QByteArray("untouched"));

    // Undoing has to put back a.txt and remove made.txt and newdir, while the lines ignored above
    // must leave keep-me and the outside file untouched.
    EXPECT_TRUE(ReplaceJournal::restore(fx.workDir(), fx.installDir() + "/", nullptr));
    EXPECT_EQ(readFile(fx.installed("a.txt")), QByteArray("old a"));
    EXPECT_FALSE(QFile::exists(fx.installed("made.txt")));
    EXPECT_FALSE(QFileInfo::exists(fx.installed("newdir")));
    EXPECT_TRUE(QFile::exists(fx.installed("keep-me")));
    EXPECT_EQ(readFile(fx.outsideDir() + "/victim"), QByteArray("outside"));
    EXPECT_FALSE(QFile::exists(journal.path()));
}

// Killed while the first new file was being written: the journal exists
// already, names no change, and restoring removes what was being written
// beside installed files, in every folder, never through a link.
TEST(ReplaceJournalTest, RestoringRemovesWhatAKilledRunWasWritingBesideInstalledFiles)
{
    ReleaseFixture fx;
    ASSERT_TRUE(fx.isValid());
    ASSERT_TRUE(fx.put(fx.installed("sub/deeper/a.txt"), "old a", 0644));
    // It shares the prefix but not the full form of our names, so the sweep must leave it.
    ASSERT_TRUE(fx.put(fx.installed("sub/.qm7-replace.notes"), "not ours", 0644));
    ASSERT_TRUE(fx.put(fx.outsideDir() + "/.qm7-replace.new-Qq11Qq", "outside", 0644));
    // The file behind this link has a name the sweep would remove. It survives only if the sweep
    // does not follow links into other folders.
    ASSERT_TRUE(QFile::link(fx.outsideDir(), fx.installed("out")));
    ReplaceJournal journal(fx.workDir(), fx.installDir() + "/");
    ASSERT_TRUE(journal.begin());
    ASSERT_TRUE(journal.exists());
    const qint64 size = QFileInfo(journal.path()).size();
    ASSERT_TRUE(journal.begin());
    // A second begin() must not add to the journal or start it over, so its size stays the same.
    EXPECT_EQ(QFileInfo(journal.path()).size(), size);
    ASSERT_TRUE(fx.put(fx.installed("sub/deeper/.qm7-replace.new-Ab12Cd"), "half writ", 0600));
    ASSERT_TRUE(fx.put(fx.installed(".qm7-replace.new-Xy34Zw.part-12-3"), "half", 0600));
    const QStringList installBefore = treeListing(fx.installDir());

    EXPECT_TRUE(journal.load().isEmpty());
    EXPECT_TRUE(ReplaceJournal::restore(fx.workDir(), fx.installDir() + "/", nullptr));
    QStringList expected = installBefore;
    // filter() finds the listing line by the name in it, and removeAll() then takes out that exact
    // line.
    expected.removeAll(expected.filter("sub/deeper/.qm7-replace.new-Ab12Cd").value(0));
    expected.removeAll(expected.filter(".qm7-replace.new-Xy34Zw.part-12-3").value(0));
    // value(0) gives an empty string when nothing matches, and nothing would be removed; the count
    // makes sure both leftovers really were in the listing.
    EXPECT_EQ(expected.size(), installBefore.size() - 2);
    EXPECT_EQ(treeListing(fx.installDir()), expected);
    EXPECT_EQ(readFile(fx.outsideDir() + "/.qm7-replace.new-Qq11Qq"), QByteArray("outside"));
    EXPECT_FALSE(journal.exists());
}

TEST(ReplaceFolderTest, AFolderIsNotMadeThroughALinkPlantedAfterTheListWasBuilt)
{
    ReleaseFixture fx;
    ASSERT_TRUE(fx.isValid());
    ASSERT_TRUE(fx.put(fx.installed("keep.txt"), "unchanged", 0600));
    ASSERT_TRUE(fx.put(fx.work("new/dir/fresh.txt"), "fresh", 0600));
    ASSERT_TRUE(fx.writeProductIni(QString("[client]\nnew/dir/fresh.txt=%1::5\n").arg(sha512Hex("fresh"))));
    DownloadReplaceList lists;
    MakeDownloadReplaceListTaskSpecification builder(&fx.config, &lists, nullptr, 0.05);
    ASSERT_EQ(runTask(&builder), TaskSpecification::TASK_FINISHED);
    // While the downloads run, "new" appears as a link to a folder outside.
    ASSERT_TRUE(QFile::link(fx.outsideDir(), fx.installed("new")));
    const QStringList outside = treeListing(fx.outsideDir());
    const QStringList before = treeListing(fx.installDir());
    FileReplaceListTaskSpecification replace(&lists.replaces, &lists.deletes, &fx.config, nullptr, 0.4);
    // What lies outside when the folder tasks are done and the file starts.
    QStringList outsideWhenTheFileStarts;
    // The connection calls the lambda directly while the message is being sent, so the listing
    // shows the outside folder at that very moment and not after later steps or a rollback have
    // changed it.
    QObject::connect(&replace, &TaskSpecification::message, [&](const QString& text) {
        if (text.startsWith("add/replace"))
            outsideWhenTheFileStarts = treeListing(fx.outsideDir());
    });
    QStringList lines;
    EXPECT_EQ(runTask(&replace, &lines), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(lines.contains("Could not create dir '" + fx.installed("new/dir")
                               + "': a link on the way leads out of the installation"))
        << lines.join("\n").toStdString();
    // Empty means the failed folder task ended the run before any file was started. Otherwise the
    // outside folder must have been untouched by then, not merely tidied up afterwards.
    EXPECT_TRUE(outsideWhenTheFileStarts.isEmpty() || outsideWhenTheFileStarts == outside);
    EXPECT_EQ(treeListing(fx.outsideDir()), outside);
    // The planted link is part of this listing, so it must still be there, and nothing may have
    // been added beside it.
    EXPECT_EQ(treeListing(fx.installDir()), before);
}

} // namespace
