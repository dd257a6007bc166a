/*
 * Tests TryLockSingleInstance, which creates "<name>.lock" under XDG_RUNTIME_DIR and returns a
 * TSingleInstanceLock whose State() is Acquired, HeldByAnotherCopy or Unavailable. For each test
 * the fixture points XDG_RUNTIME_DIR at a fresh temporary directory and restores the old value
 * afterwards, so every lock file is created there. TryInChild forks a second process that tries
 * the same lock and sends its state back through a pipe, which lets a test see the lock from
 * outside the process that holds it. The tests cover a second try from another process and from
 * the same one, release when the holder is killed, ownership moving with std::move, paths that
 * cannot be opened, and close-on-exec on the lock descriptor.
 */
#include "platform/SingleInstance.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace castavel {
namespace {

// Upper bound, in milliseconds, on how long the parent waits for a child's report before counting
// the child as failed.
constexpr int kWaitMs = 5000;
constexpr const char* kName = "Castavel_20140110";

// Every test gets its own runtime directory, so no lock is shared with a real run.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/castavel-lock-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The previous value is kept only if one was set, so TearDown can choose between restoring it
    // and unsetting the variable.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    // Overwrite flag 1 replaces any existing value; locks taken after this are created in this
    // directory, as the first test's existence check shows.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    // The error_code overload of remove_all keeps TearDown from throwing if the directory is
    // already gone.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Forks a child that tries the lock, reports its state, and then either ends at
  // once or, when `hold`, keeps the lock until it is killed.
  pid_t TryInChild(bool hold, TInstanceLockState& state) {
    int report[2];
    // O_CLOEXEC keeps the pipe ends out of any program started later; the pipe carries one state
    // byte from the child to the parent.
    EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
      TSingleInstanceLock lock = TryLockSingleInstance(kName);
      // The state travels as one ASCII digit, '0' plus the enum value, and the parent subtracts
      // '0' to get it back; this works only while the enum values stay within 0..9.
      char c = static_cast<char>('0' + static_cast<int>(lock.State()));
      [[maybe_unused]] ssize_t n = write(report[1], &c, 1);
      // pause() blocks until a signal arrives, so a holding child keeps its lock until the test
      // sends SIGKILL.
      if (hold) pause();
      // _exit skips the atexit handlers and stdio flushing the child inherited from the test
      // process.
      _exit(0);
    }
    // The parent must close its copy of the write end; otherwise a child that died without writing
    // would leave poll waiting out the full timeout instead of seeing the pipe close.
    close(report[1]);
    pollfd pfd{report[0], POLLIN, 0};
    char c = 0;
    // A child that exits without writing makes poll report a hang-up and read return 0, which
    // falls into the failure branch, the same as a timeout.
    if (poll(&pfd, 1, kWaitMs) > 0 && read(report[0], &c, 1) == 1)
      state = static_cast<TInstanceLockState>(c - '0');
    else
      ADD_FAILURE() << "child did not report";
    close(report[0]);
    // The child is returned so the caller can reap it with waitpid, or kill it first when it holds
    // the lock.
    return child;
  }

  std::string dir_;
  std::optional<std::string> saved_;
};

TEST_F(SingleInstance, SecondCopyInAnotherProcessFindsTheLockHeld) {
  TSingleInstanceLock lock = TryLockSingleInstance(kName);
  ASSERT_EQ(lock.State(), TInstanceLockState::Acquired);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/Castavel_20140110.lock"));

  // Starts at Acquired so that the check below fails if the child's report never overwrites it.
  TInstanceLockState other = TInstanceLockState::Acquired;
  pid_t child = TryInChild(false, other);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(other, TInstanceLockState::HeldByAnotherCopy);

  // A second try inside the same process is refused as well.
  EXPECT_EQ(TryLockSingleInstance(kName).State(), TInstanceLockState::HeldByAnotherCopy);
}

TEST_F(SingleInstance, LockIsFreedWhenTheHolderIsKilled) {
  // Set to a value the test does not expect, so a missing report cannot pass.
  TInstanceLockState child_state = TInstanceLockState::Unavailable;
  pid_t holder = TryInChild(true, child_state);
  EXPECT_EQ(child_state, TInstanceLockState::Acquired);
  EXPECT_EQ(TryLockSingleInstance(kName).State(), TInstanceLockState::HeldByAnotherCopy);

  // SIGKILL gives the holder no chance to release anything itself; the Acquired result afterwards
  // shows the lock is freed when the process ends.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(TryLockSingleInstance(kName).State(), TInstanceLockState::Acquired);
}

TEST_F(SingleInstance, LockFollowsMovesAndIsFreedWithItsLastOwner) {
  std::optional<TSingleInstanceLock> kept;
  {
    TSingleInstanceLock first = TryLockSingleInstance(kName);
    ASSERT_EQ(first.State(), TInstanceLockState::Acquired);
    // The scope-local lock is destroyed at the brace; the lock staying held afterwards shows that
    // destroying a moved-from lock does not release it.
    kept.emplace(std::move(first));
  }
  EXPECT_EQ(kept->State(), TInstanceLockState::Acquired);
  EXPECT_EQ(TryLockSingleInstance(kName).State(), TInstanceLockState::HeldByAnotherCopy);

  TSingleInstanceLock replaced = TryLockSingleInstance("other");
  // Move-assignment first releases the lock the target held and then takes over the source's; the
  // source owns nothing afterwards, so resetting kept does not free the main lock.
  replaced = std::move(*kept);  // frees "other", takes over the main lock
  kept.reset();
  EXPECT_EQ(TryLockSingleInstance(kName).State(), TInstanceLockState::HeldByAnotherCopy);
  EXPECT_EQ(TryLockSingleInstance("other").State(), TInstanceLockState::Acquired);
  // Assigning a default-constructed lock releases the held one, the same as destruction does.
  replaced = TSingleInstanceLock();
  EXPECT_EQ(TryLockSingleInstance(kName).State(), TInstanceLockState::Acquired);
}

TEST_F(SingleInstance, LockFileThatCannotBeOpenedMeansRunAlone) {
  // A directory in place of the lock file, a dangling symlink and a missing parent directory are
  // three ways the open can fail; each must give Unavailable rather than HeldByAnotherCopy.
  ASSERT_EQ(mkdir((dir_ + "/blocked.lock").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/nonexistent", (dir_ + "/dangling.lock").c_str()), 0);
  for (const char* name : {"no-such-dir/x", "blocked", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TryLockSingleInstance(name).State(), TInstanceLockState::Unavailable);
  }
}

TEST_F(SingleInstance, LockDescriptorIsCloseOnExec) {
  TSingleInstanceLock lock = TryLockSingleInstance(kName);
  ASSERT_EQ(lock.State(), TInstanceLockState::Acquired);
  std::string path = dir_ + "/Castavel_20140110.lock";
  int found = 0;
  // Walks the process's open descriptors through /proc and compares each link target with the lock
  // path.
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* entry = readdir(fds)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminating zero, so the byte count n is used to build the string; entries
    // such as "." and "..", where it returns 0 or -1, are skipped.
    ssize_t n = readlink(link.c_str(), target, sizeof(target));
    if (n <= 0 || std::string(target, n) != path) continue;
    ++found;
    int flags = fcntl(atoi(entry->d_name), F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "descriptor " << entry->d_name;
  }
  closedir(fds);
  // Exactly one descriptor may point at the lock file, so no extra copies of it stay open.
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace castavel
