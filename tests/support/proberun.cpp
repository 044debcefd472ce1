/*
 * Runs the program synchronously and turns its end into a ProbeRun.
 */
#include "support/proberun.h"

#include <QProcess>

ProbeRun runProbeProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env)
{
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(program, args);
    ProbeRun result;
    // Also false when the program could not be started. The result then keeps its -1 and empty
    // output; the second wait collects the killed process.
    if (!probe.waitForFinished(60000)) {
        probe.kill();
        probe.waitForFinished();
        return result;
    }
    result.exitCode = probe.exitStatus() == QProcess::NormalExit ? probe.exitCode() : -1;
    result.out = QString::fromUtf8(probe.readAllStandardOutput());
    return result;
}
