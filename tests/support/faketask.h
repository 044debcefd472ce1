#pragma once

#include "taskspecification.h"

#include <QList>
#include <QString>
#include <QStringList>

// Shared by a group of fake tasks: how many run at once, the most that ever
// did, and the order in which they were started.
struct FakeTaskCounter
{
    int running = 0;
    int maxRunning = 0;
    int started = 0;
    QStringList startOrder;
};

// A scriptable leaf task for tests of anything that drives tasks.
//
// It ends with its scripted outcome at once (inside execute), later (from the
// event loop, one turn after execute) or only when the test calls end(). It
// records every execute, cancel and abort, can be told to end on cancel or abort
// the way a download does, and reports scripted download counters.
class FakeTask : public TaskSpecification
{
    Q_OBJECT
public:
    enum Outcome { Succeed, Fail, Cancel };
    enum Timing { AtOnce, Later, OnDemand };
    enum Reaction { Ignore, EndFailed, EndCanceled };

    FakeTask(const QString& name, Outcome outcome, Timing timing, QObject* parent, qreal weight = 1.0,
             FakeTaskCounter* counter = nullptr);

    // Script.
    void setOnCancel(Reaction r) { m_onCancel = r; }
    void setOnAbort(Reaction r) { m_onAbort = r; }
    void setStartMessages(const QStringList& lines) { m_startMessages = lines; }
    void setDownloadCounters(quint64 received, quint64 total, quint64 delta, bool active);

    // Driving from the test.
    void end();               // end now with the scripted outcome (when running)
    void endWith(Outcome o);  // end now with another outcome (when running)
    void reportProgress(qreal fraction) { setProgress(fraction); }
    void say(const QString& line) { emit message(line); }
    void complain(const QString& text) { emit error(text); }

    // Records.
    QString name() const { return m_name; }
    int executeCount = 0;
    int cancelCount = 0;
    int resetCount = 0;
    int endCount = 0;
    QList<TaskSpecification*> abortCauses;

    void execute() override;
    void reset() override;
    void cancel() override;
    void abort(TaskSpecification* cause) override;
    void getDownloadProgress(quint64* received, quint64* total, quint64* delta, bool* active) override;

private:
    void react(Reaction r);

    QString m_name;
    Outcome m_outcome;
    Timing m_timing;
    FakeTaskCounter* m_counter;
    Reaction m_onCancel = Ignore;
    Reaction m_onAbort = Ignore;
    QStringList m_startMessages;
    quint64 m_received = 0;
    quint64 m_total = 0;
    quint64 m_delta = 0;
    bool m_active = false;
};
