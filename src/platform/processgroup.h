#pragma once

#include <QString>
#include <QStringList>

// Runs one program in a process group of its own and waits for it, so that
// whatever it starts can be ended together with it: past the time bound, and
// when the updater ends while it runs. Ending a group sends TERM to all of it,
// then KILL to what is left after a short grace.
class ProcessGroup
{
public:
    ProcessGroup() = delete;

    enum Outcome {
        EXITED,      // the program ended by itself with exitCode
        CRASHED,     // the program ended by a signal it did not ask for
        TIMED_OUT,   // it ran past the bound; its group was ended
        ENDED,       // the updater is ending; its group was ended
        NOT_STARTED, // fork, chdir or exec failed, or the updater is ending
    };

    struct Result
    {
        Outcome outcome = NOT_STARTED;
        int exitCode = -1; // the exit status when EXITED
        QString error;     // why, when NOT_STARTED
    };

    // Starts program (a path to the file itself; no search path) with args in
    // workDir, its input and output on the null device, and waits at most
    // limitMs for it. Blocks the calling thread.
    static Result run(const QString& program, const QStringList& args, const QString& workDir, int limitMs);

    // For the updater's end: every group that run() waits for is ended (each
    // by its own run(), within the grace) and no program starts any more.
    // Returns at once.
    static void endAll();
    // Lets programs start again after endAll(), for a process that goes on.
    static void allowStarts();

    // The time between TERM and KILL: three seconds by default.
    static int graceMs();
    static void setGraceMs(int ms);
};
