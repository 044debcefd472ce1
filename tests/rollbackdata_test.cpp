/*
 * Checks how recorded file changes are undone, on real files in a temporary folder. A test makes
 * changes by hand, adds matching records to a list in the order they happened, and lets the list
 * roll back; what then stands on disk and which warnings reached the receiver decide the result.
 * The receiver is a fake task whose message signal is spied on, so silence can be checked as well
 * as text. The last tests cover receivers that cannot take a message and records built with the
 * wrong kind.
 */
#include "rollbackdata.h"
#include "rollbackdatalist.h"
#include "support/faketask.h"
#include "support/testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class Rollback : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
    QString at(const QString& name) const { return tmp.filePath(name); }
    QStringList lines() const
    {
        QStringList out;
        for (const QList<QVariant>& args : messages)
            out << args.at(0).toString();
        return out;
    }

    QTemporaryDir tmp;
    FakeTask receiver{"receiver", FakeTask::Succeed, FakeTask::OnDemand, nullptr};
    // Must stay below receiver: members are built in the order they are declared, and the spy
    // connects to the receiver's signal when it is built.
    QSignalSpy messages{&receiver, &TaskSpecification::message};
};

QStringList debugLines;
// A Qt message handler is a plain function pointer and cannot carry state, hence the global list
// it appends to.
void collectDebug(QtMsgType, const QMessageLogContext&, const QString& text)
{
    debugLines << text;
}

} // namespace

TEST_F(Rollback, EmptyListSucceedsSilently)
{
    RollbackDataList list;
    EXPECT_TRUE(list.rollbackAll(&receiver));
    EXPECT_EQ(messages.count(), 0);
}

TEST_F(Rollback, UndoesNewestFirst)
{
    // A folder, a file inside it, and a file moved aside and replaced: only
    // newest-first order undoes all of them.
    ASSERT_TRUE(QDir().mkdir(at("d")));
    ASSERT_TRUE(writeFile(at("d/new"), "new"));
    ASSERT_TRUE(writeFile(at("app"), "old"));
    ASSERT_TRUE(QFile::rename(at("app"), at("app_old")));
    ASSERT_TRUE(writeFile(at("app"), "replacement"));

    RollbackDataList list;
    list.add(RollbackData(RollbackData::DIR_CREATE, at("d")));
    list.add(RollbackData(RollbackData::FILE_CREATE, at("d/new")));
    RollbackDataList file;
    file.add(RollbackData(RollbackData::FILE_RENAME, at("app"), at("app_old")));
    file.add(RollbackData(RollbackData::FILE_CREATE, at("app")));
    // append() puts these two after the first two, so undoing runs: remove the replacement, rename
    // app_old back to app, remove d/new, remove d. In the opposite order d would not be empty yet
    // and the name app would still be taken.
    list.append(file);
    ASSERT_EQ(list.size(), 4);
    EXPECT_EQ(list.records().at(2).originalPath, at("app"));

    EXPECT_TRUE(list.rollbackAll(&receiver));
    EXPECT_EQ(messages.count(), 0);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(at("d")));
    EXPECT_FALSE(QFileInfo::exists(at("app_old")));
    EXPECT_EQ(readFile(at("app")), QByteArray("old"));
}

TEST_F(Rollback, TriesEveryRecordAfterAFailure)
{
    ASSERT_TRUE(writeFile(at("first"), "1"));
    ASSERT_TRUE(writeFile(at("third"), "3"));
    RollbackDataList list;
    list.add(RollbackData(RollbackData::FILE_CREATE, at("first")));
    list.add(RollbackData(RollbackData::FILE_CREATE, at("missing")));
    list.add(RollbackData(RollbackData::FILE_CREATE, at("third")));
    // The middle record has no file to remove. The result is false, yet "first", which is undone
    // after it, must be gone too, and the list is emptied all the same.
    EXPECT_FALSE(list.rollbackAll(&receiver));
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(at("first")));
    EXPECT_FALSE(QFileInfo::exists(at("third")));
    EXPECT_EQ(lines(), QStringList({QString("warning: rollback create file %1 failed").arg(at("missing"))}));
}

TEST_F(Rollback, WarningTexts)
{
    // A folder that still holds a file; a rename whose former name is taken.
    ASSERT_TRUE(QDir().mkdir(at("full")));
    ASSERT_TRUE(writeFile(at("full/stray"), "x"));
    ASSERT_TRUE(writeFile(at("former"), "someone else"));
    ASSERT_TRUE(writeFile(at("moved"), "ours"));
    const struct {
        RollbackData record;
        QString warning;
    } cases[] = {
        {RollbackData(RollbackData::DIR_CREATE, at("full")),
         QString("warning: rollback create dir %1 failed").arg(at("full"))},
        {RollbackData(RollbackData::FILE_RENAME, at("former"), at("moved")),
         QString("warning: rollback rename %1 to %2 failed").arg(at("former"), at("moved"))},
        {RollbackData(RollbackData::FILE_CREATE, at("nothing")),
         QString("warning: rollback create file %1 failed").arg(at("nothing"))},
        {RollbackData(RollbackData::DIR_CREATE, at("no/such/dir")),
         QString("warning: rollback create dir %1 failed").arg(at("no/such/dir"))},
    };
    for (const auto& c : cases) {
        // The spy gathers over the whole test; without clearing, each row would also see the
        // warnings of the rows before it.
        messages.clear();
        EXPECT_FALSE(c.record.rollback(&receiver));
        EXPECT_EQ(lines(), QStringList({c.warning}));
    }
    EXPECT_TRUE(QFileInfo(at("full")).isDir());
    EXPECT_EQ(readFile(at("former")), QByteArray("someone else"));
    EXPECT_EQ(readFile(at("moved")), QByteArray("ours"));
}

TEST_F(Rollback, ClearDropsWithoutUndoing)
{
    ASSERT_TRUE(writeFile(at("kept"), "x"));
    RollbackDataList list;
    list.add(RollbackData(RollbackData::FILE_CREATE, at("kept")));
    list.clear();
    EXPECT_TRUE(list.isEmpty());
    // With the record gone there is nothing to undo, so this succeeds and the file stays.
    EXPECT_TRUE(list.rollbackAll(&receiver));
    EXPECT_TRUE(QFileInfo::exists(at("kept")));
}

TEST_F(Rollback, MessageNeedsAReceiverWithAMessageMethod)
{
    debugLines.clear();
    QtMessageHandler previous = qInstallMessageHandler(collectDebug);
    QObject plain;
    RollbackData::message(&plain, "lost");
    RollbackData::message(nullptr, "nowhere");
    RollbackData::message(&receiver, "shown");
    // The handler serves the whole process, so the former one goes back before the checks, whose
    // own output should not end up in debugLines.
    qInstallMessageHandler(previous);
    // Three calls leave one debug line: the plain object has no message method and causes the
    // warning, the null receiver is passed over in silence, and the fake task gets its text.
    EXPECT_EQ(debugLines, QStringList({"Warning: message signal was not found in RollbackData::message"}));
    EXPECT_EQ(lines(), QStringList({"shown"}));
}

TEST(RollbackDeathTest, RecordKindMustFitTheConstructor)
{
    // EXPECT_DEATH runs the statement in a child process, so the failed assertion ends only that
    // child. Two paths need the rename kind, and a rename needs two paths.
    EXPECT_DEATH(RollbackData(RollbackData::FILE_CREATE, "a", "b"), "op==FILE_RENAME");
    EXPECT_DEATH(RollbackData(RollbackData::FILE_RENAME, "a"), "op!=FILE_RENAME");
    RollbackData bad(RollbackData::FILE_CREATE, "a");
    // Set after construction, so the constructor's check is passed and rollback() itself has to
    // stop at the unknown kind.
    bad.op = 7;
    EXPECT_DEATH(bad.rollback(nullptr), "Should not reach here");
}
