/*
 * Checks how a replace entry derives its install path, local name and packed and patch states from
 * its fields, and that clearing the download lists empties them. Entries come from a shared helper
 * that leaves the patch field for the test to set.
 */
#include "downloadreplacelist.h"

#include <gtest/gtest.h>

namespace {

ReplaceEntry entry(const QString& section, const QString& name, const QString& target)
{
    ReplaceEntry e;
    e.section = section;
    e.name = name;
    e.target = target;
    return e;
}

struct InstallPathCase
{
    const char* section;
    const char* name;
    const char* target;
    const char* prefix;
    const char* expected;
};

TEST(ReplaceEntryTest, InstallPathRules)
{
    // A non-empty target replaces the name, and the prefix goes before the last path component
    // only. The section match is case-sensitive: common_client turns a/b/c.txt with x_ into
    // SharedSupport/a/b/x_c.txt, while Common_client leaves a.txt as it is.
    const InstallPathCase cases[] = {
        {"common_client", "update.app/Contents/Info.plist", "", "",
         "SharedSupport/update.app/Contents/Info.plist"},
        {"client", "Frameworks/a.dylib._lzma2_", "Frameworks/a.dylib", "", "Frameworks/a.dylib"},
        {"client", "a/b/c.txt", "", "x_", "a/b/x_c.txt"},
        {"client", "c.txt", "", "x_", "x_c.txt"},
        {"common_client", "a/b/c.txt", "", "x_", "SharedSupport/a/b/x_c.txt"},
        {"Common_client", "a.txt", "", "", "a.txt"},
    };
    for (const InstallPathCase& c : cases) {
        const ReplaceEntry e = entry(c.section, c.name, c.target);
        // A mismatch does not stop the loop, so the section and name are printed to identify the
        // failing row.
        EXPECT_EQ(e.installPath(c.prefix), QString(c.expected)) << c.section << " " << c.name;
    }
}

TEST(ReplaceEntryTest, PackedAndPatchedFollowTheirFields)
{
    ReplaceEntry whole = entry("client", "a.txt", "");
    EXPECT_FALSE(whole.isPacked());
    EXPECT_FALSE(whole.hasPatch());
    EXPECT_EQ(whole.localName(), QString("a.txt"));

    ReplaceEntry patched = entry("client", "a.bin._lzma2_", "a.bin");
    patched.patch = "a.bin_patch_";
    EXPECT_TRUE(patched.isPacked());
    EXPECT_TRUE(patched.hasPatch());
    EXPECT_EQ(patched.localName(), QString("a.bin"));
}

TEST(DownloadReplaceListTest, ClearEmptiesAllFiveLists)
{
    DownloadReplaceList lists;
    // Each list needs an element first, or the checks would pass even if clear() did nothing.
    lists.downloads << DownloadEntry{"client", "a", "00", 1};
    lists.replaces << entry("client", "a", "");
    lists.deletes << DeleteEntry("old", true);
    lists.preInstall << InstallCommand("pre", {"x"}, false);
    lists.postInstall << InstallCommand("post", {}, true);
    lists.clear();
    EXPECT_TRUE(lists.downloads.isEmpty());
    EXPECT_TRUE(lists.replaces.isEmpty());
    EXPECT_TRUE(lists.deletes.isEmpty());
    EXPECT_TRUE(lists.preInstall.isEmpty());
    EXPECT_TRUE(lists.postInstall.isEmpty());
}

} // namespace
