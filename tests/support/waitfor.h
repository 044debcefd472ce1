#pragma once

#include <functional>

// Turns the event loop until done() holds. The limit only guards against a hang;
// it returns as soon as done() is true. Returns done().
bool waitFor(const std::function<bool()>& done, int limitMs = 30000);

// Turns the event loop until nothing is left to do right now (posted events,
// queued signals), without waiting for timers or other threads.
void drainEvents();
