#include "adapters/sqlite/read_ahead_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace vantorel::adapters::sqlite {

namespace {

// The first piece read ahead, doubling while the reads stay in order. Below malloc's threshold
// for a mapping of its own, so that a load's buffer comes from the heap.
constexpr int kFirstAhead = 16 << 10;
constexpr int kMostAhead = 96 << 10;

struct AheadVfs {
  sqlite3_vfs vfs;  // first: SQLite hands this back as the sqlite3_vfs*
  sqlite3_vfs* base;
  std::string name;
};

// Lives in memory SQLite allocates (szOsFile bytes): plain fields, set in open.
struct AheadFile {
  sqlite3_file file;  // first: SQLite hands this back as the sqlite3_file*
  sqlite3_file* inner;
  bool main_database;
  unsigned char* buffer;
  sqlite3_int64 start;  // the buffer holds [start, start + length)
  int length;
  int ahead;
  sqlite3_int64 last_end;   // where the last read outside the buffer ended
  sqlite3_int64 file_size;  // -1 until asked, after each change of lock
};

// Where the base VFS's own file begins, aligned as SQLite aligns the whole.
constexpr size_t kInnerOffset = (sizeof(AheadFile) + alignof(std::max_align_t) - 1) /
                                alignof(std::max_align_t) * alignof(std::max_align_t);

AheadFile* of(sqlite3_file* file) { return reinterpret_cast<AheadFile*>(file); }
const sqlite3_io_methods& inner_methods(sqlite3_file* file) { return *of(file)->inner->pMethods; }

void forget(AheadFile& file) {
  file.length = 0;
  file.file_size = -1;
  file.last_end = -1;
}

int ahead_close(sqlite3_file* file) {
  AheadFile& ahead = *of(file);
  std::free(ahead.buffer);
  ahead.buffer = nullptr;
  return ahead.inner->pMethods->xClose(ahead.inner);
}

int ahead_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  AheadFile& ahead = *of(file);
  sqlite3_file* inner = ahead.inner;
  if (!ahead.main_database || amount <= 0 || amount > kMostAhead) {
    return inner->pMethods->xRead(inner, out, amount, offset);
  }
  if (ahead.length > 0 && offset >= ahead.start && offset + amount <= ahead.start + ahead.length) {
    std::memcpy(out, ahead.buffer + (offset - ahead.start), static_cast<size_t>(amount));
    return SQLITE_OK;
  }
  // In order: right after what the buffer holds, or after the last read outside it. Any other
  // read (an index's page, an upper page of a tree, the next row of a topic among others) goes
  // alone, leaves the buffer be and starts the next run small: reads that skip through the
  // file would otherwise pay for pages nobody asks for.
  const bool in_order =
      (ahead.length > 0 && offset == ahead.start + ahead.length) || offset == ahead.last_end;
  ahead.last_end = offset + amount;
  if (!in_order) {
    ahead.ahead = kFirstAhead;
    return inner->pMethods->xRead(inner, out, amount, offset);
  }
  if (ahead.file_size < 0 && inner->pMethods->xFileSize(inner, &ahead.file_size) != SQLITE_OK) {
    ahead.file_size = -1;
    return inner->pMethods->xRead(inner, out, amount, offset);
  }
  const sqlite3_int64 left = ahead.file_size - offset;
  const int piece = static_cast<int>(std::min<sqlite3_int64>(std::max(ahead.ahead, amount), left));
  if (piece < amount) return inner->pMethods->xRead(inner, out, amount, offset);
  if (ahead.buffer == nullptr) {
    ahead.buffer = static_cast<unsigned char*>(std::malloc(kMostAhead));
    if (ahead.buffer == nullptr) return inner->pMethods->xRead(inner, out, amount, offset);
  }
  // A short read (the file cut since its size was asked) or a failure: the page alone, as
  // SQLite would have read it.
  ahead.length = 0;
  if (inner->pMethods->xRead(inner, ahead.buffer, piece, offset) != SQLITE_OK) {
    ahead.file_size = -1;
    return inner->pMethods->xRead(inner, out, amount, offset);
  }
  ahead.start = offset;
  ahead.length = piece;
  ahead.ahead = std::min(ahead.ahead * 2, kMostAhead);
  std::memcpy(out, ahead.buffer, static_cast<size_t>(amount));
  return SQLITE_OK;
}

int ahead_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  forget(*of(file));
  return inner_methods(file).xWrite(of(file)->inner, data, amount, offset);
}
int ahead_truncate(sqlite3_file* file, sqlite3_int64 size) {
  forget(*of(file));
  return inner_methods(file).xTruncate(of(file)->inner, size);
}
int ahead_sync(sqlite3_file* file, int flags) {
  return inner_methods(file).xSync(of(file)->inner, flags);
}
int ahead_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return inner_methods(file).xFileSize(of(file)->inner, size);
}
int ahead_lock(sqlite3_file* file, int level) {
  forget(*of(file));
  return inner_methods(file).xLock(of(file)->inner, level);
}
int ahead_unlock(sqlite3_file* file, int level) {
  forget(*of(file));
  return inner_methods(file).xUnlock(of(file)->inner, level);
}
int ahead_check_reserved_lock(sqlite3_file* file, int* out) {
  return inner_methods(file).xCheckReservedLock(of(file)->inner, out);
}
int ahead_file_control(sqlite3_file* file, int op, void* argument) {
  return inner_methods(file).xFileControl(of(file)->inner, op, argument);
}
int ahead_sector_size(sqlite3_file* file) {
  return inner_methods(file).xSectorSize(of(file)->inner);
}
int ahead_device_characteristics(sqlite3_file* file) {
  return inner_methods(file).xDeviceCharacteristics(of(file)->inner);
}
int ahead_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  const sqlite3_io_methods& methods = inner_methods(file);
  if (methods.iVersion < 2 || methods.xShmMap == nullptr) return SQLITE_IOERR_SHMMAP;
  return methods.xShmMap(of(file)->inner, region, size, extend, out);
}
// A log's readers take and drop their marks through these: a new mark may see other pages.
int ahead_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  forget(*of(file));
  const sqlite3_io_methods& methods = inner_methods(file);
  if (methods.iVersion < 2 || methods.xShmLock == nullptr) return SQLITE_IOERR_SHMLOCK;
  return methods.xShmLock(of(file)->inner, offset, count, flags);
}
void ahead_shm_barrier(sqlite3_file* file) {
  forget(*of(file));
  const sqlite3_io_methods& methods = inner_methods(file);
  if (methods.iVersion >= 2 && methods.xShmBarrier != nullptr) methods.xShmBarrier(of(file)->inner);
}
int ahead_shm_unmap(sqlite3_file* file, int remove) {
  const sqlite3_io_methods& methods = inner_methods(file);
  if (methods.iVersion < 2 || methods.xShmUnmap == nullptr) return SQLITE_OK;
  return methods.xShmUnmap(of(file)->inner, remove);
}

// Version 2: no xFetch, so SQLite never maps the file whatever mmap_size says.
const sqlite3_io_methods kAheadMethods = {
    2,
    ahead_close,
    ahead_read,
    ahead_write,
    ahead_truncate,
    ahead_sync,
    ahead_file_size,
    ahead_lock,
    ahead_unlock,
    ahead_check_reserved_lock,
    ahead_file_control,
    ahead_sector_size,
    ahead_device_characteristics,
    ahead_shm_map,
    ahead_shm_lock,
    ahead_shm_barrier,
    ahead_shm_unmap,
    nullptr,
    nullptr,
};

int ahead_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
               int* out_flags) {
  sqlite3_vfs* base = reinterpret_cast<AheadVfs*>(vfs)->base;
  AheadFile& ahead = *of(file);
  ahead.file.pMethods = nullptr;
  ahead.inner =
      reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kInnerOffset);
  ahead.main_database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  ahead.buffer = nullptr;
  ahead.start = 0;
  ahead.ahead = kFirstAhead;
  forget(ahead);
  const int status = base->xOpen(base, name, ahead.inner, flags, out_flags);
  if (status != SQLITE_OK) {
    // SQLite closes what has methods even after a failed open; this file then has none.
    if (ahead.inner->pMethods != nullptr) ahead.inner->pMethods->xClose(ahead.inner);
    return status;
  }
  ahead.file.pMethods = &kAheadMethods;
  return SQLITE_OK;
}

AheadVfs* make_vfs(sqlite3_vfs* base) {
  auto* made = new AheadVfs{*base, base, std::string("vantorel-ahead-") + base->zName};
  made->vfs.pNext = nullptr;
  made->vfs.zName = made->name.c_str();
  made->vfs.szOsFile = static_cast<int>(kInnerOffset) + base->szOsFile;
  made->vfs.xOpen = ahead_open;
  sqlite3_vfs_register(&made->vfs, 0);
  return made;
}

}  // namespace

const char* read_ahead_vfs_name(const char* base) {
  // Registered once each and never freed: connections may use them until the process ends.
  static std::mutex mutex;
  static AheadVfs* over_default = nullptr;
  static AheadVfs* over_named = nullptr;
  const std::lock_guard lock(mutex);
  AheadVfs*& slot = base == nullptr ? over_default : over_named;
  if (slot != nullptr && base != nullptr && slot->base->zName != std::string(base)) return base;
  if (slot == nullptr) {
    sqlite3_vfs* found = sqlite3_vfs_find(base);
    if (found == nullptr) return base;
    slot = make_vfs(found);
  }
  return slot->name.c_str();
}

}  // namespace vantorel::adapters::sqlite
