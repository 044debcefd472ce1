// The list builder against a real installation folder, working folder and
// product ini.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>

#include "checksigfunc.h"
#include "crypt.h"
#include "makedownloadreplacelistfunc.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "support/opensslhelper.h"
#include "support/releasefixture.h"
#include "support/treedigest.h"

using namespace testsupport;

namespace {

// These texts are 24 and 41 bytes long, and the ini lines below carry those numbers as sizes.
// Whoever changes a text must change the sizes with it.
const QByteArray kOld = "old content of the tool\n";
const QByteArray kNew = "new content of the tool, somewhat longer\n";

class ListBuilderTest : public ::testing::Test
{
protected:
    // gtest builds a fixture without arguments, so the step is fixed by the class: 1 by default,
    // and 0 through the derived fixture below.
    explicit ListBuilderTest(int step = 1) : fx(step) {}
    // Checked here and not in the constructor, because ASSERT returns from the function with a
    // value that a constructor cannot give.
    void SetUp() override { ASSERT_TRUE(fx.isValid()); }

    // Runs the builder task on the ini text; the main task's lists go to lists.
    int build(const QString& ini, QStringList* lines = nullptr)
    {
        // EXPECT and not ASSERT, since ASSERT works only in functions that return void. The lists
        // are not emptied here: a test that builds more than once sees what the earlier run left
        // unless it clears them.
        EXPECT_TRUE(fx.writeProductIni(ini));
        MakeDownloadReplaceListTaskSpecification task(&fx.config, &lists, nullptr, 0.05);
        return runTask(&task, lines);
    }

    // Keeps the order in which the builder left the entries, so a comparison with a fixed list
    // also checks the sorting.
    QStringList downloadNames() const
    {
        QStringList out;
        for (const DownloadEntry& d : lists.downloads)
            out << d.name;
        return out;
    }

    ReleaseFixture fx;
    DownloadReplaceList lists;
};

// Runs the builder as step one, the updater's own step, in which files that are already current
// are copied into the working folder.
class StepOneListBuilderTest : public ListBuilderTest
{
protected:
    StepOneListBuilderTest() : ListBuilderTest(0) {}
};

TEST_F(ListBuilderTest, ComparesEveryLineWithTheInstallation)
{
    // current.txt is installed and current, stale.txt differs, missing.txt is
    // not there, tool has a patch base, lib.dylib is packed and current.
    ASSERT_TRUE(fx.put(fx.installed("current.txt"), "current"));
    ASSERT_TRUE(fx.put(fx.installed("stale.txt"), "stale"));
    ASSERT_TRUE(fx.put(fx.installed("bin/tool"), kOld));
    ASSERT_TRUE(fx.put(fx.installed("Frameworks/lib.dylib"), "lib"));
    // resumed.txt was downloaded by an earlier run with the right digest.
    ASSERT_TRUE(fx.put(fx.work("resumed.txt"), "resumed"));
    // A short line holds the digest and size of a file. A long one holds the digest and size of
    // the packed file, then those of the unpacked content, then the install path. In a patch line
    // the second pair describes the file that the patch applies to.
    const QString ini = QString("[client]\n"
                                "current.txt=%1::7\n"
                                "stale.txt=%2::3\n"
                                "missing.txt=%2::abc\n"
                                "resumed.txt=%3::7\n"
                                "bin/tool._lzma2_=%4::40::%5::41::bin/tool\n"
                                "bin/tool_a_patch_=%6::9::%7::24::bin/tool\n"
                                "bin/tool_b_patch_=%6::10::%8::24::bin/tool\n"
                                "Frameworks/lib.dylib.gz=%4::1::%9::3::Frameworks/lib.dylib\n")
                            .arg(sha512Hex("current"), sha512Hex("fresh"), sha512Hex("resumed"),
                                 sha512Hex("packed"), sha512Hex(kNew), sha512Hex("patch"),
                                 sha512Hex(kOld), sha512Hex("not the base"), sha512Hex("lib"));
    QStringList lines;
    ASSERT_EQ(build(ini, &lines), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(lines, QStringList{"Compiling download and replace list for client"});

    // The tool is fetched as its 9-byte patch and not as the 40-byte package, because the patch's
    // base digest matches the installed file. The second patch names another base and is passed
    // over. lib.dylib is missing here because its unpacked digest is already installed.
    EXPECT_EQ(downloadNames(), (QStringList{"bin/tool_a_patch_", "missing.txt", "stale.txt"}));
    EXPECT_EQ(lists.downloads.at(0).hash, sha512Hex("patch"));
    EXPECT_EQ(lists.downloads.at(0).size, 9u);
    EXPECT_EQ(lists.downloads.at(1).size, 0u); // "abc" is no number

    // One more entry than there are downloads: resumed.txt is already fetched but not yet
    // installed.
    ASSERT_EQ(lists.replaces.size(), 4);
    const ReplaceEntry& tool = lists.replaces.at(0);
    // The entry keeps the name of the package even though the patch is fetched in its place. Its
    // digest and size are those of the finished file, 41 bytes for the new tool.
    EXPECT_EQ(tool.name, QString("bin/tool._lzma2_"));
    EXPECT_EQ(tool.patch, QString("bin/tool_a_patch_"));
    EXPECT_EQ(tool.target, QString("bin/tool"));
    EXPECT_EQ(tool.hash, sha512Hex(kNew));
    EXPECT_EQ(tool.size, 41u);
    EXPECT_EQ(lists.replaces.at(1).name, QString("missing.txt"));
    EXPECT_EQ(lists.replaces.at(2).name, QString("resumed.txt"));
    EXPECT_EQ(lists.replaces.at(3).name, QString("stale.txt"));
    // A plain line has no unpacked form, so target and digest stay empty and the name alone says
    // where the file goes.
    EXPECT_TRUE(lists.replaces.at(3).target.isEmpty());
    EXPECT_TRUE(lists.replaces.at(3).hash.isEmpty());
}

TEST_F(ListBuilderTest, OfTwoMatchingPatchesTheOneReadLastWins)
{
    ASSERT_TRUE(fx.put(fx.installed("tool"), kOld));
    // Both patches fit the installed tool. The second comes later in the file and also in name
    // order, so it is read last whichever of the two orders applies.
    const QString ini = QString("[client]\n"
                                "tool.gz=%1::40::%2::41::tool\n"
                                "tool_1_patch_=%3::1::%4::24::tool\n"
                                "tool_2_patch_=%3::2::%4::24::tool\n")
                            .arg(sha512Hex("packed"), sha512Hex(kNew), sha512Hex("patch"), sha512Hex(kOld));
    ASSERT_EQ(build(ini), TaskSpecification::TASK_FINISHED);
    ASSERT_EQ(lists.replaces.size(), 1);
    EXPECT_EQ(lists.replaces.at(0).patch, QString("tool_2_patch_"));
}

TEST_F(ListBuilderTest, DeleteCodesAndInstallCommands)
{
    // Each name gets a real file except "gone", which the ini also lists; it must not reach the
    // delete list.
    for (const char* name : {"d0", "d2", "d10", "d11", "d12", "dneg", "dtext"})
        ASSERT_TRUE(fx.put(fx.installed(name), "x"));
    // The entry to delete is the link itself, which lies inside the installation, so it is
    // accepted although it points outside.
    ASSERT_TRUE(QFile::link(fx.outsideDir(), fx.installed("outlink")));
    const QString ini = QString("[delete]\n"
                                "d0=0\nd2=2\nd10=10\nd11=11\nd12=12\ndneg=-3\ndtext=abc\ngone=2\noutlink=1\n"
                                "[client]\n"
                                "setup=%1::10\n"
                                "[preinstall]\n"
                                "setup=\"win32::MAC::mac\", \"a::b=__QM7_DIR__/x\"\n"
                                "winonly=win64\n"
                                "empty=\n"
                                "[postinstall]\n"
                                "unlisted=mac, , optional\n")
                            .arg(sha512Hex("setup program"));
    ASSERT_EQ(build(ini), TaskSpecification::TASK_FINISHED);

    QStringList deletes;
    for (const DeleteEntry& d : lists.deletes)
        deletes << d.path + (d.recursive ? "/r" : "");
    // Code 2 deletes recursively. Codes 10 and 12 are dropped here while 11 is kept, and a
    // negative or unreadable code still deletes without recursion. The order is that of strings,
    // so "d11" comes before "d2".
    EXPECT_EQ(deletes, (QStringList{"d0", "d11", "d2/r", "dneg", "dtext", "outlink"}));

    // The first item lists systems and the second the arguments, both split at "::". "MAC" and
    // "mac" each match, so one line gives two records, while "winonly" and "empty" give none.
    ASSERT_EQ(lists.preInstall.size(), 2);
    for (const InstallCommand& c : lists.preInstall) {
        EXPECT_EQ(c.command, QString("setup"));
        // The placeholder for the installation folder is already replaced in the record.
        EXPECT_EQ(c.arguments, (QStringList{"a", "b=" + fx.installDir() + "/x"}));
        EXPECT_TRUE(c.required);
        EXPECT_EQ(c.hash, sha512Hex("setup program"));
    }
    ASSERT_EQ(lists.postInstall.size(), 1);
    // The third item, "optional", clears the required flag.
    EXPECT_FALSE(lists.postInstall.at(0).required);
    // An empty argument item gives one empty argument, not an empty list.
    EXPECT_EQ(lists.postInstall.at(0).arguments, QStringList{""});
    // No file section lists this program, so there is no digest to record.
    EXPECT_TRUE(lists.postInstall.at(0).hash.isEmpty());
}

// A command whose program is installed and current is downloaded by nobody:
// its record names the installed copy instead.
TEST_F(ListBuilderTest, ACurrentInstallCommandNamesItsInstalledCopy)
{
    // Names in [common_client] are counted from SharedSupport, so the ini's "post" is this file.
    ASSERT_TRUE(fx.put(fx.installed("SharedSupport/post"), "current post"));
    ASSERT_TRUE(fx.put(fx.installed("changed"), "old changed"));
    const QString ini = QString("[common_client]\n"
                                "post=%1::12\n"
                                "[client]\n"
                                "changed=%2::11\n"
                                "[postinstall]\n"
                                "post=mac\n"
                                "changed=mac\n")
                            .arg(sha512Hex("current post"), sha512Hex("new changed"));
    ASSERT_EQ(build(ini), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(downloadNames(), QStringList{"changed"});
    ASSERT_EQ(lists.postInstall.size(), 2);
    for (const InstallCommand& c : lists.postInstall) {
        // "post" matches its installed copy and carries the path relative to the installation.
        // "changed" differs, so its path stays empty and the program comes from the download.
        const bool current = c.command == "post";
        EXPECT_EQ(c.hash, sha512Hex(current ? "current post" : "new changed"));
        EXPECT_EQ(c.installedPath, current ? QString("SharedSupport/post") : QString());
    }
}

TEST_F(ListBuilderTest, BrokenLinesAndEmptyIni)
{
    // A file line with three fields is skipped with a warning.
    QStringList lines;
    // The bad line costs only itself: the task finishes, and the good line after it still reaches
    // the list.
    ASSERT_EQ(build("[client]\na=1::2::3\nb=" + sha512Hex("b") + "::1\n", &lines),
              TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(lines.contains("Warning: product ini contains invalid line in section client"));
    EXPECT_EQ(downloadNames(), QStringList{"b"});

    // A malformed patch line in the second group throws away the first.
    DownloadReplaceList before = lists;
    lines.clear();
    // A patch line needs five fields and this one has two. Unlike the plain line above, it fails
    // the whole reading, including the good group [a].
    ASSERT_EQ(build("[a]\nx=" + sha512Hex("x") + "::1\n[b]\ny_patch_=1::2\n", &lines),
              TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(lines.contains("Warning: product ini contains invalid line in section b"));
    // "b" is left from the build before. A failed run hands nothing over, so "x" from group [a]
    // does not appear either.
    EXPECT_EQ(downloadNames(), QStringList{"b"}); // the target lists are untouched

    lines.clear();
    // A key outside any section names no file, so the ini counts as empty.
    ASSERT_EQ(build("top=1\n", &lines), TaskSpecification::TASK_FAILED);
    EXPECT_TRUE(lines.contains("No files in product ini"));
}

// Names that only resemble the updater's own entries are ordinary files.
TEST_F(ListBuilderTest, NamesLikeTheUpdatersOwnEntriesAreOrdinaryFiles)
{
    const QString h = sha512Hex("x");
    // Each name misses a reserved form by a little. "kept-ab12c" has five characters after the
    // dash where six are reserved, and "aside-ab12cdef" has eight. The journal and the ini names
    // are reserved only at the top of the working folder, and "qm7-replace.new-ab12cd" lacks its
    // leading dot.
    const QStringList names = {"kept-notes.txt", "kept-ab12c", "sub/kept-ab12cd", "aside-ab12cdef",
                               "qm7_client_macosx.ini.txt", "docs/update_macosx.ini",
                               "sub/.qm7-replace.journal", ".qm7-replace.new-ab12c", "sub/qm7-replace.new-ab12cd"};
    QString ini = "[client]\n";
    for (const QString& name : names)
        ini += name + "=" + h + "::1\n";
    ASSERT_EQ(build(ini), TaskSpecification::TASK_FINISHED);
    QStringList got = downloadNames();
    // Both lists are sorted because the names above are grouped by kind and not in the builder's
    // order.
    got.sort();
    QStringList want = names;
    want.sort();
    EXPECT_EQ(got, want);
}

TEST_F(ListBuilderTest, OsNames)
{
    EXPECT_EQ(osIdFromName("Win32"), 1);
    EXPECT_EQ(osIdFromName("win64"), 2);
    EXPECT_EQ(osIdFromName("LINUX32"), 3);
    EXPECT_EQ(osIdFromName("linux64"), 4);
    EXPECT_EQ(osIdFromName("MAC"), 5);
    // Case is ignored but a space is not, and an unknown name gives 0.
    EXPECT_EQ(osIdFromName(" mac"), 0);
    EXPECT_EQ(currentOsId(), 5);
}

// Every line names a path that leaves its folder, or a command that is no
// bare file name: the whole reading fails before anything is written.
TEST_F(StepOneListBuilderTest, HostilePathsAreRefusedBeforeAnythingIsWritten)
{
    ASSERT_TRUE(fx.put(fx.installed("current.txt"), "current"));
    // With these two links a path can leave the installation or the working folder without any
    // "..", as "out/x" and "wout/x" do below.
    ASSERT_TRUE(QFile::link(fx.outsideDir(), fx.installed("out")));
    ASSERT_TRUE(QFile::link(fx.outsideDir(), fx.work("wout")));
    // The outside file exists, so "out/x" leads to something real that could be changed or
    // deleted.
    ASSERT_TRUE(fx.put(fx.outsideDir() + "/x", "outside"));
    const QString h = sha512Hex("x");
    const QString current = "current.txt=" + sha512Hex("current") + "::7\n";
    // Names in [common_client] start from SharedSupport. It therefore takes two levels up to leave
    // the installation there, and "q" in that section is the same installed file as
    // "SharedSupport/q" in another.
    const QStringList hostile = {
        "[client]\n../x=" + h + "::1\n",
        "[client]\n/etc/x=" + h + "::1\n",
        "[client]\na//b=" + h + "::1\n",
        "[client]\n.=" + h + "::1\n",
        "[client]\np.gz=" + h + "::1::" + h + "::1::/etc/x\n",
        "[client]\np.gz=" + h + "::1::" + h + "::1::a//b\n",
        "[client]\np.gz=" + h + "::1::" + h + "::1::../../x\n",
        "[client]\np.gz=" + h + "::1::" + h + "::1::\n",
        "[client]\np.gz=" + h + "::1::" + h + "::1::.\n",
        "[client]\np.gz=" + h + "::1::" + h + "::1::out/x\n",
        "[client]\nout/x=" + h + "::1\n",
        "[client]\nwout/x=" + h + "::1\n",
        "[client]\nx_patch_=" + h + "::1::" + h + "::1::../x\n",
        "[client]\n../x_patch_=" + h + "::1::" + h + "::1::x\n",
        "[common_client]\n../../x=" + h + "::1\n",
        "[delete]\n../x=2\n",
        "[delete]\n.=2\n",
        "[delete]\nout/x=1\n",
        "[client]\np=" + h + "::1\np.gz=" + h + "::1::" + h + "::1::p\n",
        "[b]\nSharedSupport/q=" + h + "::1\n[common_client]\nq=" + h + "::1\n",
        "[b]\nq=" + h + "::1\n[common_client]\nq=" + h + "::1\n",
        "[b]\nq.gz=" + h + "::1::" + h + "::1::r\n[c]\nq.gz=" + h + "::1\n",
        // Lines that name one file in the working folder: a download key that
        // is another line's install path, one patch key twice, and names that
        // differ only in case.
        "[b]\nx.gz=" + h + "::1::" + h + "::1::y.gz\n[c]\ny.gz=" + h + "::1::" + h + "::1::z\n",
        "[b]\nx.gz=" + h + "::1::" + h + "::1::t_patch_\n[c]\nt_patch_=" + h + "::1::" + h + "::1::x\n",
        "[b]\nx_patch_=" + h + "::1::" + h + "::1::x\n[c]\nx_patch_=" + h + "::1::" + h + "::1::x\n",
        "[b]\nX_patch_=" + h + "::1::" + h + "::1::x\n[c]\nx_patch_=" + h + "::1::" + h + "::1::x\n",
        "[b]\nX_PATCH_=" + h + "::1\n[c]\nx_patch_=" + h + "::1::" + h + "::1::x\n",
        "[client]\np.gz=" + h + "::1::" + h + "::1::P.GZ\n",
        "[client]\nReadMe.txt=" + h + "::1\nreadme.TXT=" + h + "::1\n",
        "[client]\nx.GZ=" + h + "::1::" + h + "::1::x\nx.gz=" + h + "::1::" + h + "::1::y\n",
        "[client]\np.gz=" + h + "::1::" + h + "::1::Lib/q\nq.gz=" + h + "::1::" + h + "::1::lib/Q\n",
        "[b]\nsharedsupport/q=" + h + "::1\n[common_client]\nQ=" + h + "::1\n",
        // Lines that name one of the updater's own entries in the working
        // folder (the replacement's journal, its folders of kept and set-aside
        // originals, the product ini files of either step), in any case, or a
        // file the replacement makes and sweeps beside an installed one.
        "[client]\n.qm7-replace.journal=" + h + "::1\n",
        "[client]\n.QM7-Replace.Journal=" + h + "::1\n",
        "[client]\np.gz=" + h + "::1::" + h + "::1::.qm7-replace.journal\n",
        "[client]\nkept-Ab12Cd/x=" + h + "::1\n",
        "[client]\nKEPT-ab12cd=" + h + "::1\n",
        "[client]\np.gz=" + h + "::1::" + h + "::1::kept-ab12cd/x\n",
        "[client]\naside-Xy34Zw/x=" + h + "::1\n",
        "[client]\naside-xy34zw/p_patch_=" + h + "::1::" + h + "::1::x\n",
        "[client]\nqm7_client_macosx.ini=" + h + "::1\n",
        "[client]\nqm7_client_macosx.ini.sig=" + h + "::1\n",
        "[client]\nQM7_CLIENT_MACOSX.INI._LZMA2_=" + h + "::1\n",
        "[client]\nupdate_macosx.ini=" + h + "::1\n",
        "[client]\nupdate_macosx.ini.sig/x=" + h + "::1\n",
        "[client]\nsub/.qm7-replace.new-Ab12Cd=" + h + "::1\n",
        "[client]\np.gz=" + h + "::1::" + h + "::1::sub/.qm7-replace.old-ab12cd\n",
        "[client]\n.QM7-REPLACE.NEW-AB12CD.PART-1-2=" + h + "::1\n",
        "[preinstall]\n../../bin/sh=mac\n",
        "[preinstall]\nsub/cmd=mac\n",
        "[postinstall]\nwout=mac\n",
    };
    for (const QString& line : hostile) {
        // The current file comes first, so a step-one copy would happen before
        // the bad line if the check came too late.
        const QString ini = "[a]\n" + current + line;
        ASSERT_TRUE(fx.writeProductIni(ini));
        // Both listings are taken after the ini is written, so that the ini does not count as a
        // change. This is why the loop runs the task itself and does not call build().
        const QStringList installBefore = treeListing(fx.installDir());
        const QStringList workBefore = treeListing(fx.workDir());
        QStringList lines;
        MakeDownloadReplaceListTaskSpecification task(&fx.config, &lists, nullptr, 0.05);
        QStringList captured;
        EXPECT_EQ(runTask(&task, &captured), TaskSpecification::TASK_FAILED) << line.toStdString().substr(0, 200) << " (" << line.simplified().toStdString() << ")";
        // The warning must be the last line: nothing may be reported after the refusal.
        EXPECT_TRUE(captured.last().startsWith("Warning: product ini contains invalid line in section "))
            << line.toStdString().substr(0, 200) << " (" << line.simplified().toStdString() << ")";
        // The lists are not cleared between the cases. They must stay empty throughout, so an
        // entry that slips through also fails the cases after it.
        EXPECT_TRUE(lists.downloads.isEmpty() && lists.replaces.isEmpty() && lists.deletes.isEmpty()
                    && lists.preInstall.isEmpty() && lists.postInstall.isEmpty())
            << line.toStdString().substr(0, 200) << " (" << line.simplified().toStdString() << ")";
        EXPECT_EQ(treeListing(fx.installDir()), installBefore) << line.toStdString().substr(0, 200) << " (" << line.simplified().toStdString() << ")";
        // Group [a] sorts first and is current: step one copies it into the
        // working folder; that must be all that was written.
        QStringList workAfter = treeListing(fx.workDir());
        // The listing is searched by name because its lines may hold more than the path. If the
        // copy was not made, value(0) is an empty string and a listing without empty lines stays
        // as it is.
        workAfter.removeAll(workAfter.filter("current.txt").value(0));
        EXPECT_EQ(workAfter, workBefore) << line.toStdString().substr(0, 200) << " (" << line.simplified().toStdString() << ")";
        // Takes the copy away so that it cannot appear in the next case's starting list.
        QFile::remove(fx.work("current.txt"));
        // Restores the outside file, so that one case cannot spoil the next.
        EXPECT_EQ(fx.put(fx.outsideDir() + "/x", "outside"), true);
    }
    // Only "x" may be there: nothing was added beside it through either link.
    EXPECT_EQ(treeListing(fx.outsideDir()).size(), 1);
}

TEST_F(StepOneListBuilderTest, CurrentFilesAreCopiedIntoTheWorkingFolder)
{
    ASSERT_TRUE(fx.put(fx.installed("SharedSupport/update.app/Contents/Info.plist"), "plist"));
    ASSERT_TRUE(fx.put(fx.installed("Frameworks/a.dylib"), "a"));
    ASSERT_TRUE(fx.writeProductIni(QString("[common_client]\n"
                                           "update.app/Contents/Info.plist=%1::5\n"
                                           "[update]\n"
                                           "Frameworks/a.dylib._lzma2_=%2::1::%3::1::Frameworks/a.dylib\n")
                                       .arg(sha512Hex("plist"), sha512Hex("packed"), sha512Hex("a"))));
    // The signed ini passes the updater's own check before the builder reads it.
    ASSERT_TRUE(builtInKeyIsDemoKey());
    crypt_init();
    // Signing comes after the ini is written, because the signature covers its exact content.
    ASSERT_TRUE(fx.signProductIni());
    CheckSigFunc verify(fx.productIniPath(), QString());
    ASSERT_TRUE(verify.run());

    MakeDownloadReplaceListTaskSpecification task(&fx.config, &lists, nullptr, 0.05);
    QStringList lines;
    ASSERT_EQ(runTask(&task, &lines), TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(lines, QStringList{"Compiling download and replace list for updater"});
    // Both files are current, so step one has nothing to fetch or replace, and the copies below
    // are its only result.
    EXPECT_TRUE(lists.downloads.isEmpty());
    EXPECT_TRUE(lists.replaces.isEmpty());
    EXPECT_EQ(readAll(fx.work("SharedSupport/update.app/Contents/Info.plist")), QByteArray("plist"));
    // The line names a package, but the copy gets the unpacked name and content, since it comes
    // from the installed file.
    EXPECT_EQ(readAll(fx.work("Frameworks/a.dylib")), QByteArray("a"));
}

// What stands where step one copies a current file: a copy of an earlier
// attempt that is whole stays, anything else is replaced (a link as a link,
// not written through),
// and a copy that cannot be made fails the reading.
TEST_F(StepOneListBuilderTest, ACurrentFileThatDoesNotArriveWholeFailsTheReading)
{
    ASSERT_TRUE(fx.put(fx.installed("Frameworks/a.dylib"), "the whole library"));
    const QString ini = "[update]\nFrameworks/a.dylib=" + sha512Hex("the whole library") + "::17\n";
    const QString copy = fx.work("Frameworks/a.dylib");
    struct Case
    {
        const char* name;
        // A function and not a ready state, because the loop empties the working folder before it
        // prepares each case.
        std::function<bool()> prepare;
        bool ok;
    };
    // The short copy shows that an existing file is not enough; its content must match. The folder
    // has something inside it, so it cannot simply give way to a file.
    const Case cases[] = {
        {"nothing there", [] { return true; }, true},
        {"a whole copy", [&] { return fx.put(copy, "the whole library"); }, true},
        {"a short copy", [&] { return fx.put(copy, "the whole"); }, true},
        {"a link", [&] { return fx.put(fx.work("other"), "other") && QDir().mkpath(fx.work("Frameworks")) && QFile::link(fx.work("other"), copy); }, true},
        {"a folder", [&] { return QDir().mkpath(copy + "/in the way"); }, false},
    };
    for (const Case& c : cases) {
        // Clears what the case before left; build() then writes the ini again.
        QDir(fx.workDir()).removeRecursively();
        ASSERT_TRUE(c.prepare()) << c.name;
        QStringList lines;
        lists.clear();
        EXPECT_EQ(build(ini, &lines), c.ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED)
            << c.name;
        if (c.ok) {
            // Needed beside the content check: a copy written through the link would read back
            // correctly too.
            EXPECT_FALSE(QFileInfo(copy).isSymLink()) << c.name;
            EXPECT_EQ(readAll(copy), QByteArray("the whole library")) << c.name;
        } else {
            EXPECT_EQ(lines.last(), "Could not copy '" + fx.installed("Frameworks/a.dylib") + "' into the working folder")
                << c.name;
        }
        // In the link case this file is the link's target and must still read "other". In the
        // other cases it does not exist, and both sides are empty.
        EXPECT_EQ(readAll(fx.work("other")), QByteArray(QFile::exists(fx.work("other")) ? "other" : ""))
            << c.name;
    }
}

} // namespace
