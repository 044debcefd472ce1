/*
 * Moves a file and a relative link from one temporary folder to another and back, comparing folder
 * listings taken before and after each trip. The round trip runs once inside a single temporary
 * folder and once more towards /dev/shm if a folder can be made there.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "filemove.h"
#include "support/releasefixture.h"
#include "support/treedigest.h"

using namespace testsupport;

namespace {

// Moves keep bytes, permission bits and link texts, never replace what stands
// at the new name, and also work between two file systems when the machine
// offers a second one.
TEST(FileMoveTest, KeepsModeAndLinksAndNeverOverwrites)
{
    QTemporaryDir here;
    ASSERT_TRUE(here.isValid());
    QStringList roots{here.path()};
    QTemporaryDir shm(QDir::cleanPath("/dev/shm/qm7-move-XXXXXX"));
    if (shm.isValid())
        roots << shm.path();
    for (const QString& root : roots) {
        const QString from = here.filePath("a/tool");
        ASSERT_TRUE(ReleaseFixture::put(from, "program", 0751));
        ASSERT_TRUE(QFile::link("../../outside/target", here.filePath("a/link")));
        // This listing is the reference for both directions, so the folder must hold exactly the
        // file and the link when it is taken.
        const QStringList before = treeListing(here.filePath("a"));

        QDir().mkpath(root + "/b");
        EXPECT_TRUE(FileMove::move(from, root + "/b/tool"));
        EXPECT_TRUE(FileMove::move(here.filePath("a/link"), root + "/b/link"));
        EXPECT_FALSE(FileMove::entryExists(from));
        EXPECT_FALSE(FileMove::entryExists(here.filePath("a/link")));
        EXPECT_EQ(treeListing(root + "/b"), before);

        ASSERT_TRUE(ReleaseFixture::put(from, "other", 0600));
        // The old name is occupied again, so this move must fail. The size tells which file
        // survived: "other" has 5 bytes, "program" has 7.
        EXPECT_FALSE(FileMove::move(root + "/b/tool", from));
        EXPECT_EQ(QFile(from).size(), 5);
        QFile::remove(from);
        EXPECT_TRUE(FileMove::move(root + "/b/tool", from));
        EXPECT_TRUE(FileMove::move(root + "/b/link", here.filePath("a/link")));
        EXPECT_EQ(treeListing(here.filePath("a")), before);
        QDir(here.filePath("a")).removeRecursively();
        QDir(root + "/b").removeRecursively();
    }
}

} // namespace
