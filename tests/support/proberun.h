#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Runs a helper program to its end (at most a minute) and keeps what it
// wrote to standard output; standard error goes to the test's own.
struct ProbeRun
{
    int exitCode = -1;  // -1: crashed or did not end in time
    QString out;
};

ProbeRun runProbeProgram(const QString& program, const QStringList& args,
                         const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
