// The agent's per-user lock.

#include "LoginItem/SingleInstance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using sentrel::SingleInstance;
using Outcome = SingleInstance::Outcome;

TEST(SingleInstance, TheFirstHoldsTheLockUntilItEnds) {
    sentrel::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    {
        SingleInstance first = SingleInstance::acquire(dir.path());
        ASSERT_EQ(first.outcome(), Outcome::Acquired) << first.error();
        // The second attempt comes from the same process and must still be refused. A lock that
        // belongs to the process as a whole, such as a POSIX fcntl record lock, would let it
        // through.
        EXPECT_EQ(SingleInstance::acquire(dir.path()).outcome(), Outcome::AlreadyRunning);
    }
    // The block above has ended and destroyed first, which is what frees the lock.
    EXPECT_EQ(SingleInstance::acquire(dir.path()).outcome(), Outcome::Acquired);
}

TEST(SingleInstance, AFolderOthersCanWriteOrALinkedLockIsNotTrusted) {
    sentrel::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    EXPECT_EQ(SingleInstance::acquire(dir.path()).outcome(), Outcome::Unavailable);
    EXPECT_EQ(SingleInstance::acquire(dir.path() / "missing").outcome(), Outcome::Unavailable);

    ::chmod(dir.path().c_str(), 0700);
    // The folder is back to mode 0700, so the refusal can come only from the link.
    fs::create_symlink("/etc/passwd", dir.path() / SingleInstance::kLockName);
    auto linked = SingleInstance::acquire(dir.path());
    EXPECT_EQ(linked.outcome(), Outcome::Unavailable);
    EXPECT_FALSE(linked.error().empty());
}

TEST(SingleInstance, ALockLetGoWithinThePatienceIsTaken) {
    sentrel::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    // Held by pointer so that the thread can end it with reset() at a chosen moment.
    auto first = std::make_unique<SingleInstance>(SingleInstance::acquire(dir.path()));
    ASSERT_EQ(first->outcome(), Outcome::Acquired);
    // An agent ending on a signal, while its successor starts.
    std::thread ending([&] {
        // 300 ms is well within the 5 s of patience, so acquire() has to wait and then succeed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first.reset();
    });
    EXPECT_EQ(SingleInstance::acquire(dir.path(), std::chrono::seconds(5)).outcome(),
              Outcome::Acquired);
    // Joined before the end of the scope: destroying a thread that is still joinable ends the
    // program.
    ending.join();
}
