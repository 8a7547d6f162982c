// Found before gtest's own (empty) customisation header on Windows builds.
// The toolchain's win32 thread model has no std::mutex, which gtest's thread
// start gate is built on; this gate waits on an atomic flag instead. The
// tests run on one thread, so it is never waited on in practice.
#pragma once

#if defined(_WIN32) && !defined(_GLIBCXX_HAS_GTHREADS)
#include <atomic>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
public:
    Notification() : notified_(false) {}
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;
    void Notify() { notified_.store(true); }
    void WaitForNotification() {
        while (!notified_.load()) {
        }
    }

private:
    std::atomic<bool> notified_;
};

}  // namespace internal
}  // namespace testing
#endif
