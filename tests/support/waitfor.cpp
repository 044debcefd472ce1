/*
 * Turns the Qt event loop by hand on the calling thread, until a condition holds or for a fixed
 * number of rounds.
 */
#include "support/waitfor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

bool waitFor(const std::function<bool()>& done, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents();
        QThread::msleep(1);
    }
    return true;
}

void drainEvents()
{
    // Handling an event may post another, hence several rounds; the bound ends the loop even if
    // events keep posting more.
    for (int i = 0; i < 100; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}
