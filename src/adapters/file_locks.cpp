#include "adapters/file_locks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vantorel::adapters {
namespace {

struct PinnedFile {
  size_t pins = 0;
  std::vector<int> kept;  // descriptors whose closing would drop the pinned locks
};

struct Registry {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, PinnedFile> files;
};

// Never destroyed: a connection may close during the process's exit.
Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

}  // namespace

FileLockPin::FileLockPin(dev_t device, ino_t inode) : device_(device), inode_(inode) {
  Registry& files = registry();
  std::lock_guard lock(files.mutex);
  ++files.files[{device_, inode_}].pins;
}

FileLockPin::~FileLockPin() {
  std::vector<int> kept;
  {
    Registry& files = registry();
    std::lock_guard lock(files.mutex);
    auto found = files.files.find({device_, inode_});
    if (found == files.files.end()) return;
    if (--found->second.pins > 0) return;
    kept = std::move(found->second.kept);
    files.files.erase(found);
  }
  for (int fd : kept) ::close(fd);
}

void close_sparing_locks(int fd) {
  struct stat info{};
  if (::fstat(fd, &info) == 0) {
    Registry& files = registry();
    std::lock_guard lock(files.mutex);
    auto found = files.files.find({info.st_dev, info.st_ino});
    if (found != files.files.end()) {
      found->second.kept.push_back(fd);
      return;
    }
  }
  ::close(fd);
}

}  // namespace vantorel::adapters
