// The file logger: marker, file name, line format, concurrent writers.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "filelogger.h"
#include "support/fakeinstallation.h"

using testsupport::FakeInstallation;

namespace {

// Returns bare file names without the folder, so callers must prepend the path. A missing log
// folder gives an empty list.
QStringList logFiles(const QString& root)
{
    return QDir(root + "/quillmore_update_log").entryList(QDir::Files);
}

}  // namespace

// Logging depends on a marker, qm7_update_log, in the temporary root when the logger is
// constructed. Without it, writes are silently dropped and no folder is created.
TEST(FileLogger, NoMarkerNoFile)
{
    FakeInstallation install;
    const QString root = install.tempRoot();
    {
        FileLogger logger(root);
        EXPECT_FALSE(logger.logEnabled());
        logger.write(QtWarningMsg, "a warning");
        logger.write(QtCriticalMsg, "a critical message");
        EXPECT_EQ(logger.logFilePath(), QString());
        // A marker made later changes nothing for this logger.
        ASSERT_TRUE(FakeInstallation::writeFile(root + "/qm7_update_log", ""));
        logger.write(QtDebugMsg, "after the marker");
        EXPECT_FALSE(QFileInfo::exists(root + "/quillmore_update_log"));
    }
    // Without a private temporary folder there is no log either.
    FileLogger noRoot{QString()};
    EXPECT_FALSE(noRoot.logEnabled());
}

TEST(FileLogger, LineFormat)
{
    // Uses a fixed time, so the whole line can be compared literally, including the milliseconds.
    const QDateTime time(QDate(2026, 12, 17), QTime(14, 58, 14, 503));
    const struct
    {
        QtMsgType type;
        const char* line;
    } cases[] = {
        {QtDebugMsg, "2026-12-17 14:58:14:503\t|\tDebug\t|\tRemoving old files done\n"},
        {QtWarningMsg, "2026-12-17 14:58:14:503\t|\tWarning\t|\tRemoving old files done\n"},
        {QtCriticalMsg, "2026-12-17 14:58:14:503\t|\tCritical\t|\tRemoving old files done\n"},
        {QtFatalMsg, "2026-12-17 14:58:14:503\t|\tFatal\t|\tRemoving old files done\n"},
        {QtInfoMsg, "2026-12-17 14:58:14:503\t|\tInfo\t|\tRemoving old files done\n"},
    };
    // The type is streamed as well, to show which row failed.
    for (const auto& tc : cases)
        EXPECT_EQ(FileLogger::formatLine(tc.type, time, "Removing old files done"), QString(tc.line)) << tc.type;
    // Single digits are padded: month 1 becomes 01 and 6 milliseconds become 006, so the time
    // stamp is always 23 characters wide here. The pattern in the thread test relies on that
    // width.
    EXPECT_EQ(FileLogger::formatLine(QtDebugMsg, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6)), "x"),
              "2026-01-02 03:04:05:006\t|\tDebug\t|\tx\n");
}

TEST(FileLogger, FileNameFromStartTime)
{
    // The 999 milliseconds are dropped, not rounded up, so the second stays 14.
    EXPECT_EQ(FileLogger::logFileName(QDateTime(QDate(2026, 12, 17), QTime(14, 58, 14, 999))),
              "update__2026-12-17__14_58_14.log");
    EXPECT_EQ(FileLogger::logFileName(QDateTime(QDate(2027, 1, 2), QTime(3, 4, 5))), "update__2027-01-02__03_04_05.log");
}

TEST(FileLogger, WritesLinesIntoNewFile)
{
    FakeInstallation install;
    const QString root = install.tempRoot();
    ASSERT_TRUE(QDir().mkdir(root + "/qm7_update_log"));  // a folder counts as the marker too
    const QString earlier = root + "/quillmore_update_log/update__2000-01-01__00_00_00.log";
    // This also creates the log folder in advance, so the logger has to cope with one that already
    // exists.
    ASSERT_TRUE(FakeInstallation::writeFile(earlier, "old run\n"));

    // The two escapes are the UTF-8 bytes of one letter. The space after them matters, since a hex
    // digit there would be read as part of the escape.
    const QString text = QString::fromUtf8("Umlaut \xc3\xa4 in a message");
    QString path;
    {
        FileLogger logger(root);
        ASSERT_TRUE(logger.logEnabled());
        path = logger.logFilePath();
        EXPECT_EQ(QFileInfo(path).absolutePath(), root + "/quillmore_update_log");
        EXPECT_TRUE(QFileInfo(path).fileName().contains(QRegularExpression(
            "^update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d\\.log$")));
        logger.write(QtDebugMsg, "first");
        logger.write(QtInfoMsg, text);
        // Each line is in the file at once, before the logger closes.
        const QByteArray content = FakeInstallation::readFile(path);
        // Two lines that both end in a newline split into three pieces, the last one empty.
        const QList<QByteArray> lines = content.split('\n');
        ASSERT_EQ(lines.size(), 3);
        EXPECT_TRUE(QString(lines[0]).contains(QRegularExpression(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\t\\|\tDebug\t\\|\tfirst$")));
        // The file is written in the locale's encoding, so the expected bytes come from the same
        // codec and the check does not depend on the machine's locale.
        EXPECT_TRUE(lines[1].endsWith("\t|\tInfo\t|\t" + QTextCodec::codecForLocale()->fromUnicode(text)));
        EXPECT_EQ(lines[2], QByteArray());
        logger.closeLogFile();
        logger.write(QtDebugMsg, "after closing");
        // content was read before closing, so this shows that neither closing nor the late write
        // added anything.
        EXPECT_EQ(FakeInstallation::readFile(path), content);
    }
    // Earlier runs' files stay.
    EXPECT_EQ(FakeInstallation::readFile(earlier), QByteArray("old run\n"));
}

TEST(FileLogger, ManyThreadsWriteWholeLines)
{
    FakeInstallation install;
    const QString root = install.tempRoot();
    ASSERT_TRUE(FakeInstallation::writeFile(root + "/qm7_update_log", ""));
    FileLogger logger(root);
    ASSERT_TRUE(logger.logEnabled());

    const int threads = 8;
    const int perThread = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop variable changes while the threads run. The
        // logger is shared by reference and outlives them, as they are joined below.
        workers.emplace_back([&logger, t] {
            for (int i = 0; i < perThread; ++i)
                logger.write(QtDebugMsg, QString("thread %1 line %2 %3").arg(t).arg(i).arg(QString(40, 'x')));
        });
    }
    // All writers must be done before the file is closed, since a write after closing is dropped
    // and the line count would fall short.
    for (auto& w : workers)
        w.join();
    logger.closeLogFile();

    const QList<QByteArray> lines = FakeInstallation::readFile(logger.logFilePath()).split('\n');
    // 8 * 300 lines give 2400 pieces, plus the empty one after the last newline.
    ASSERT_EQ(lines.size(), threads * perThread + 1);
    // Anchored at both ends, so a line torn or mixed with another thread's text fails to match.
    // The thread number is a single digit, which holds only for up to ten threads.
    const QRegularExpression whole("^[0-9: -]{23}\t\\|\tDebug\t\\|\tthread (\\d) line (\\d+) x{40}$");
    // Holds the next line number expected from each thread. Lines of different threads may
    // interleave freely, but within one thread they must count up from 0 without gaps.
    std::vector<int> next(threads, 0);
    for (int i = 0; i < threads * perThread; ++i) {
        const QRegularExpressionMatch m = whole.match(QString(lines[i]));
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        const int t = m.captured(1).toInt();
        // Each thread's lines keep their order.
        EXPECT_EQ(m.captured(2).toInt(), next[t]++);
    }
}

TEST(FileLoggerDeathTest, FatalLineIsTheLastThing)
{
    // The child process re-runs this test; it finds the folder through the
    // environment that the parent set.
    static const char* const kDirVariable = "QM7_TEST_FATAL_LOG_ROOT";
    // Stays null in the child, which then uses the parent's folder. In the parent it lives to the
    // end of the test, so the log can still be read after the child has died.
    std::unique_ptr<FakeInstallation> install;
    if (!qEnvironmentVariableIsSet(kDirVariable)) {
        install = std::make_unique<FakeInstallation>();
        install->environment().set(kDirVariable, install->tempRoot());
    }
    const QString root = qEnvironmentVariable(kDirVariable);
    ASSERT_TRUE(FakeInstallation::writeFile(root + "/qm7_update_log", ""));

    // The block runs in the child process. Writing the fatal message has to end that process,
    // otherwise the third write would be reached and the death check would fail.
    EXPECT_DEATH(
        {
            FileLogger logger(root);
            logger.write(QtWarningMsg, "before");
            logger.write(QtFatalMsg, "ASSERT: \"m_State == PRE_INIT\"");
            logger.write(QtWarningMsg, "never written");
        },
        "");
    // The child's log file is named after its own start time, which the parent does not know, so
    // the parent reads whatever the folder holds.
    const QStringList files = logFiles(root);
    ASSERT_FALSE(files.isEmpty());
    QByteArray content;
    for (const QString& name : files)
        content += FakeInstallation::readFile(root + "/quillmore_update_log/" + name);
    // The fatal line must be complete, with its newline, although the process died without closing
    // the logger in the normal way.
    EXPECT_TRUE(content.endsWith("\t|\tFatal\t|\tASSERT: \"m_State == PRE_INIT\"\n")) << content.toStdString();
    EXPECT_FALSE(content.contains("never written"));
}
