#pragma once
// Lock contracts the compiler checks: clang's -Wthread-safety reads these attributes
// (scripts/check-thread-safety.sh), other compilers see nothing. libstdc++'s std::mutex
// carries no attributes, so annotated code locks a Mutex through a MutexLock.

#include <mutex>

#if defined(__clang__)
#define SENTREL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define SENTREL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) SENTREL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY SENTREL_THREAD_ATTRIBUTE(scoped_lockable)
// The member is read and written only with the lock held.
#define GUARDED_BY(x) SENTREL_THREAD_ATTRIBUTE(guarded_by(x))
// The caller holds the lock.
#define REQUIRES(...) SENTREL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller must not hold the lock: the function takes it, or waits for another process.
#define EXCLUDES(...) SENTREL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) SENTREL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SENTREL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SENTREL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SENTREL_THREAD_ATTRIBUTE(assert_capability(x))

namespace sentrel {

// A plain, non-recursive mutex the analysis knows.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // For code that is handed the lock already held by its caller.
    void assertHeld() const ASSERT_CAPABILITY(this) {}

  private:
    std::mutex m_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& m_;
};

}  // namespace sentrel
