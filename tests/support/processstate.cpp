/*
 * Looks up processes by signal 0, which delivers nothing, and by Linux's /proc.
 */
#include "processstate.h"

#include <QByteArray>

#include <csignal>

#include "testfiles.h"

namespace testsupport {

bool isRunning(pid_t pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    const QByteArray stat = readFile(QString("/proc/%1/stat").arg(pid));
    // The command name stands in parentheses and may itself contain one, so the last one counts;
    // the state letter follows after a blank.
    const int end = stat.lastIndexOf(')');
    return end < 0 || stat.mid(end + 2, 1) != "Z";
}

pid_t pidIn(const QString& path)
{
    return pid_t(readFile(path).trimmed().toLongLong());
}

} // namespace testsupport
