#include "support/threadstartfailure.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

namespace {

std::atomic<int> failuresLeft{0};

} // namespace

// Takes the place of the C library's (and a sanitizer's) function for the
// whole test program, which every thread start goes through.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) noexcept
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    for (int left = failuresLeft.load(); left > 0;)
        if (failuresLeft.compare_exchange_weak(left, left - 1))
            return EAGAIN;
    return next(thread, attr, start, arg);
}

namespace testsupport {

ThreadStartFailure::ThreadStartFailure(int count)
{
    failuresLeft.store(count);
}

ThreadStartFailure::~ThreadStartFailure()
{
    failuresLeft.store(0);
}

int ThreadStartFailure::left()
{
    return failuresLeft.load();
}

} // namespace testsupport
