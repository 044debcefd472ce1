// Deletions in a real installation folder with links that lead outside it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "filedeletelisttaskspecification.h"
#include "support/releasefixture.h"
#include "support/treedigest.h"

using namespace testsupport;

namespace {

// Runs one list that mixes files, folders, links and a missing entry, then checks the log, what is
// left of the installation and the outside folder.
TEST(FileDeleteTest, RemovesWithoutFollowingLinksOrLeavingTheInstallation)
{
    ReleaseFixture fx;
    ASSERT_TRUE(fx.isValid());
    ASSERT_TRUE(fx.put(fx.outsideDir() + "/keep/precious", "outside"));
    ASSERT_TRUE(fx.put(fx.installed("file.txt"), "x"));
    ASSERT_TRUE(fx.put(fx.installed("tree/a/b.txt"), "x"));
    // One link lies deep inside a folder that is deleted recursively, the next is a list entry
    // itself. Following either would destroy keep/precious.
    ASSERT_TRUE(QFile::link(fx.outsideDir() + "/keep", fx.installed("tree/a/outlink")));
    ASSERT_TRUE(QFile::link(fx.outsideDir() + "/keep", fx.installed("dirlink")));
    ASSERT_TRUE(QDir().mkpath(fx.installed("lonely/empty")));
    ASSERT_TRUE(fx.put(fx.installed("full/c.txt"), "x"));
    // Taken before the task runs, to compare with the same listing afterwards.
    const QStringList outsideBefore = treeListing(fx.outsideDir());

    // The flag asks for recursive deletion. Without it a folder goes only when empty, so "full"
    // stays; "gone" does not exist.
    QList<DeleteEntry> list{DeleteEntry("file.txt", false), DeleteEntry("tree", true),
                            DeleteEntry("dirlink", true),   DeleteEntry("lonely/empty", false),
                            DeleteEntry("full", false),     DeleteEntry("gone", false)};
    FileDeleteListTaskSpecification task(&list, &fx.config, nullptr, 0.05);
    QStringList lines;
    // The entries that could not be deleted, "full" and "gone", do not make the task fail.
    ASSERT_EQ(runTask(&task, &lines), TaskSpecification::TASK_FINISHED);
    const QString root = fx.installDir() + "/";
    // The lines follow the list order. The link to a folder is logged as a file although its entry
    // is recursive, and "full" and "gone" leave no line.
    EXPECT_EQ(lines, (QStringList{"Starting deleting files", "Deleted file '" + root + "file.txt'",
                                  "Recursively deleted directory '" + root + "tree'",
                                  "Deleted file '" + root + "dirlink'",
                                  "Deleted directory '" + root + "lonely/empty'"}));
    // The emptied parent went too; the installation folder and the folder with
    // contents stay, and nothing outside was touched.
    const QStringList left = treeListing(fx.installDir());
    ASSERT_EQ(left.size(), 2);
    EXPECT_TRUE(left.at(0).startsWith("full dir "));
    EXPECT_TRUE(left.at(1).startsWith("full/c.txt file "));
    EXPECT_EQ(treeListing(fx.outsideDir()), outsideBefore);
    // Each entry gets a subtask, even those that delete nothing, and the first one's weight is an
    // equal share of 1.
    ASSERT_EQ(task.m_subtasks.size(), 6);
    EXPECT_DOUBLE_EQ(task.m_subtasks.at(0)->m_weight, 1.0 / 6);
}

TEST(FileDeleteTest, TheInstallationFolderItselfIsNeverRemoved)
{
    ReleaseFixture fx;
    // The installation is reached through a link, with a trailing "/".
    ASSERT_TRUE(QFile::link(fx.installDir(), fx.root() + "/via"));
    // The task reads the folder from this config, so the path must be replaced before it runs.
    fx.config.m_qm7Dir = fx.root() + "/via/";
    ASSERT_TRUE(QDir().mkpath(fx.installed("only/empty")));
    QList<DeleteEntry> list{DeleteEntry("only/empty", false)};
    FileDeleteListTaskSpecification task(&list, &fx.config, nullptr, 0.05);
    QStringList lines;
    ASSERT_EQ(runTask(&task, &lines), TaskSpecification::TASK_FINISHED);
    // The trailing "/" of the configured folder does not turn into a double slash in the message.
    EXPECT_EQ(lines.last(), "Deleted directory '" + fx.root() + "/via/only/empty'");
    // Removing "only/empty" empties its parent, which goes too. That leaves the installation
    // folder empty as well, and there the upward clean-up has to stop.
    EXPECT_FALSE(QFile::exists(fx.installed("only")));
    EXPECT_TRUE(QDir(fx.installDir()).exists());
    EXPECT_TRUE(QFileInfo(fx.root() + "/via").isSymLink());
}

TEST(FileDeleteTest, EmptyListFinishesAtOnce)
{
    ReleaseFixture fx;
    QList<DeleteEntry> list;
    FileDeleteListTaskSpecification task(&list, &fx.config, nullptr, 0.05);
    QStringList lines;
    EXPECT_EQ(runTask(&task, &lines), TaskSpecification::TASK_FINISHED);
    // With no entries the start message is the whole log, and the task still counts as finished.
    EXPECT_EQ(lines, QStringList{"Starting deleting files"});
}

} // namespace
