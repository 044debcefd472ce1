#pragma once

// Marks the points where two threads hand objects to each other through Qt's
// event queue or thread pool (a queued or blocking call, a deleteLater, a
// pool job and its result). Qt orders them, but Debian's Qt is not built with
// ThreadSanitizer, so the sanitizer cannot see that; in a build with
// -fsanitize=thread these marks tell it, so that it checks our own accesses
// on either side. Elsewhere they are nothing.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

// Everything this thread did to *object so far is visible to the thread that
// takes it over.
inline void handOver(const void* object)
{
    __tsan_release(const_cast<void*>(object));
}
inline void takeOver(const void* object)
{
    __tsan_acquire(const_cast<void*>(object));
}
#else
inline void handOver(const void*) {}
inline void takeOver(const void*) {}
#endif
