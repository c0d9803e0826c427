#pragma once

namespace vantorel::adapters::sqlite {

// The name of a VFS that is `base` (nullptr: the system's default one) except that a main
// database file read page after page in file order is read in larger pieces: SQLite asks for
// one page per call, and a slice's few thousand rows otherwise cost as many system calls. The
// file is still only ever read, never mapped. What was read ahead is dropped at every change of
// lock, so a new read transaction never sees bytes from before it.
const char* read_ahead_vfs_name(const char* base);

}  // namespace vantorel::adapters::sqlite
