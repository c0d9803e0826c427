// Closing any descriptor of a file drops every POSIX lock the process holds on that file,
// those of SQLite's connections included. A descriptor that we open on a bag (to read its
// first bytes) is therefore closed only once no connection of ours has the bag open; until
// then it is kept, as SQLite keeps its own descriptors for the same reason.
#pragma once

#include <sys/types.h>

namespace vantorel::adapters {

// Held while a connection to the file is open: made before the connection opens, dropped
// after it closes. The last one to go closes the descriptors kept meanwhile.
class FileLockPin {
 public:
  FileLockPin(dev_t device, ino_t inode);
  ~FileLockPin();
  FileLockPin(const FileLockPin&) = delete;
  FileLockPin& operator=(const FileLockPin&) = delete;

 private:
  dev_t device_;
  ino_t inode_;
};

// Closes `fd` now, or once the file's last pin goes.
void close_sparing_locks(int fd);

}  // namespace vantorel::adapters
