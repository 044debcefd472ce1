#pragma once

namespace testsupport {

// While it lives, the next `count` threads that anything in this process
// tries to start fail to start (pthread_create answers EAGAIN), as they do
// when the system's thread limit is reached. Only for tests that know which
// threads come next.
class ThreadStartFailure
{
public:
    explicit ThreadStartFailure(int count);
    ~ThreadStartFailure();

    ThreadStartFailure(const ThreadStartFailure&) = delete;
    ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;

    // Failures still to come.
    static int left();
};

} // namespace testsupport
