#pragma once

#include <QString>

#include <sys/types.h>

namespace testsupport {

// The process is there and not merely waiting to be reaped (a zombie has
// ended; whoever adopted it reaps it in its own time).
bool isRunning(pid_t pid);

// The process id written as text into the file at path; 0 when there is none.
pid_t pidIn(const QString& path);

} // namespace testsupport
