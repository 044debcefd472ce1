// Runs step two's file replacement on a working folder and an installation as
// a program of its own, so that a test can kill it at any moment:
//
//   replacerun WORKDIR INSTALLDIR [fail]
//
// The product ini must already lie in WORKDIR with every download beside it.
// The work lists are built first, then the line "replacing" is printed and
// the replacement runs. With "fail" one more file, whose download is missing,
// is added at the end of the list, so the replacement fails after all others.
// Exit code 0 when the replacement finished, 3 when it did not, 2 when the
// lists could not be built.
#include <QCoreApplication>

#include <cstdio>

#include "configuration.h"
#include "downloadreplacelist.h"
#include "filereplacelisttaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"

namespace {

void print(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int runToEnd(TaskSpecification* task)
{
    task->execute();
    while (!task->hasEnded())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
    return task->m_state;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 64;
    Configuration config;
    config.m_clientUpdate = 1;
    config.m_tempDir = args.at(1);
    config.m_qm7Dir = args.at(2);
    DownloadReplaceList lists;
    MakeDownloadReplaceListTaskSpecification builder(&config, &lists, nullptr, 0.05);
    if (runToEnd(&builder) != TaskSpecification::TASK_FINISHED)
        return 2;
    if (args.size() > 3 && args.at(3) == QLatin1String("fail")) {
        ReplaceEntry missing;
        missing.name = QStringLiteral("missing-download._lzma2_");
        missing.target = QStringLiteral("zzz-never-there");
        missing.size = 1;
        lists.replaces.append(missing);
    }
    print("replacing");
    FileReplaceListTaskSpecification replace(&lists.replaces, &lists.deletes, &config, nullptr, 0.4);
    const int state = runToEnd(&replace);
    print(state == TaskSpecification::TASK_FINISHED ? "finished" : "failed");
    return state == TaskSpecification::TASK_FINISHED ? 0 : 3;
}
