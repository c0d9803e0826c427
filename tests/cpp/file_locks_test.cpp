#include "adapters/file_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "bag_fixture.h"

namespace vantorel::adapters {
namespace {

// Whether another process sees a lock on the file's first byte (a process never conflicts with
// its own locks, so a child asks).
bool locked_for_others(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    const bool locked = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    _exit(locked ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

struct LockedFile {
  explicit LockedFile(const std::string& file) : path(file) {
    std::ofstream(path) << "content";
    fd = ::open(path.c_str(), O_RDWR);
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    EXPECT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    struct stat info{};
    ::fstat(fd, &info);
    device = info.st_dev;
    inode = info.st_ino;
  }
  ~LockedFile() { ::close(fd); }

  std::string path;
  int fd = -1;
  dev_t device{};
  ino_t inode{};
};

TEST(FileLocks, ADescriptorClosedWhileTheFileIsPinnedKeepsItsLocks) {
  testing::TempDir dir;
  LockedFile file(dir.path("bag.db3"));
  ASSERT_TRUE(locked_for_others(file.path));
  {
    FileLockPin pin(file.device, file.inode);
    FileLockPin second(file.device, file.inode);
    close_sparing_locks(::open(file.path.c_str(), O_RDONLY));
    EXPECT_TRUE(locked_for_others(file.path));
  }
  // The last pin gone, the kept descriptor is closed, and with it the lock (as any close drops
  // it): the descriptor was kept until then, not leaked.
  EXPECT_FALSE(locked_for_others(file.path));
}

TEST(FileLocks, ADescriptorOfAnUnpinnedFileClosesAtOnce) {
  testing::TempDir dir;
  LockedFile file(dir.path("bag.db3"));
  LockedFile other(dir.path("other.db3"));
  FileLockPin pin_of_another_file(other.device, other.inode);
  close_sparing_locks(::open(file.path.c_str(), O_RDONLY));
  EXPECT_FALSE(locked_for_others(file.path));
  EXPECT_TRUE(locked_for_others(other.path));
}

}  // namespace
}  // namespace vantorel::adapters
