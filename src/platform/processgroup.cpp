#include "processgroup.h"

#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::atomic<bool> s_ending{false};
std::atomic<int> s_graceMs{3000};
constexpr useconds_t kPollUs = 10000;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool makePipe(int fds[2])
{
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0)
        return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

// In the child between fork and exec: only async-signal-safe calls. On
// failure the reason goes to the parent through errorFd, which exec closes.
[[noreturn]] void execChild(const char* path, char* const* argv, const char* dir, int errorFd)
{
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD})
        ::sigaction(sig, &byDefault, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2)
            ::close(null);
    }
    if (::chdir(dir) == 0)
        ::execve(path, argv, environ);
    const int code = errno;
    ssize_t ignored = ::write(errorFd, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

// The leader has ended. It is not reaped here: while it is a zombie its id
// cannot be handed to another process, so signals to the group reach only
// what it started.
bool leaderEnded(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR)
            return true; // not our child any more: nothing left to wait for
    }
    return info.si_pid == pid;
}

// Reaps the leader; false when its status cannot be had.
bool reap(pid_t pid, int* status)
{
    for (;;) {
        if (::waitpid(pid, status, 0) == pid)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool groupGone(pid_t group)
{
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

// TERM to the whole group; what is still there after the grace gets KILL.
// The leader is reaped on the way.
void endGroup(pid_t pid)
{
    ::kill(-pid, SIGTERM);
    QElapsedTimer clock;
    clock.start();
    bool reaped = false;
    int status = 0;
    while (clock.elapsed() < s_graceMs.load()) {
        if (!reaped && leaderEnded(pid)) {
            reap(pid, &status);
            reaped = true;
        }
        // Once the leader is gone the group's id stays taken only while some
        // member of it is left.
        if (reaped && groupGone(pid))
            return;
        ::usleep(kPollUs);
    }
    ::kill(-pid, SIGKILL);
    if (!reaped)
        reap(pid, &status);
}

} // namespace

ProcessGroup::Result ProcessGroup::run(const QString& program, const QStringList& args, const QString& workDir,
                                       int limitMs)
{
    Result result;
    if (s_ending.load()) {
        result.error = QStringLiteral("the updater is ending");
        return result;
    }
    // Everything the child needs is made before the fork.
    const QByteArray path = QFile::encodeName(program);
    const QByteArray dir = QFile::encodeName(workDir);
    std::vector<QByteArray> words{path};
    for (const QString& arg : args)
        words.push_back(QFile::encodeName(arg));
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int fds[2];
    if (!makePipe(fds)) {
        result.error = systemError(errno);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        execChild(path.constData(), argv.data(), dir.constData(), fds[1]);
    const int forkError = errno;
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        result.error = systemError(forkError);
        return result;
    }
    // Both sides set the group, so that it exists whichever runs first.
    ::setpgid(pid, pid);
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(fds[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    int status = 0;
    if (n == ssize_t(sizeof childError)) {
        reap(pid, &status);
        result.error = systemError(childError);
        return result;
    }

    QElapsedTimer clock;
    clock.start();
    while (!leaderEnded(pid)) {
        const bool late = clock.elapsed() >= limitMs;
        if (late || s_ending.load()) {
            endGroup(pid);
            result.outcome = late ? TIMED_OUT : ENDED;
            return result;
        }
        ::usleep(kPollUs);
    }
    if (reap(pid, &status) && WIFEXITED(status)) {
        result.outcome = EXITED;
        result.exitCode = WEXITSTATUS(status);
    } else {
        result.outcome = CRASHED;
    }
    return result;
}

void ProcessGroup::endAll()
{
    s_ending.store(true);
}

void ProcessGroup::allowStarts()
{
    s_ending.store(false);
}

int ProcessGroup::graceMs()
{
    return s_graceMs.load();
}

void ProcessGroup::setGraceMs(int ms)
{
    s_graceMs.store(ms);
}
