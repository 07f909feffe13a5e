// For tests: a layer over SQLite's default file system that counts how often
// SQLite syncs each kind of file, so a test can tell whether a commit was
// made to reach the disk (under write-ahead logging a synced commit syncs the
// log file; an unsynced one writes it and moves on).
//
//   const db::dbtest::SyncCounts& syncs = db::dbtest::InstallSyncCounter();
//   int64_t before = syncs.log.load();
//   ... commit ...
//   EXPECT_GT(syncs.log.load(), before);
//
// InstallSyncCounter makes the layer the process's default file system for
// every database opened after it (once per process; later calls return the
// same counters). Not part of the library.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace varlo::db::dbtest {

struct SyncCounts {
  std::atomic<int64_t> log{0};   // write-ahead log files
  std::atomic<int64_t> main{0};  // main database files
};

namespace synccount_internal {

inline SyncCounts& Counts() {
  static SyncCounts counts;
  return counts;
}

inline sqlite3_vfs*& Base() {
  static sqlite3_vfs* base = nullptr;
  return base;
}

// Our file: the base file system's own file follows it in the same block.
struct File {
  sqlite3_file self;
  sqlite3_file* base;
  int kind;  // SQLITE_OPEN_WAL, SQLITE_OPEN_MAIN_DB or another open flag
};

inline sqlite3_file* B(sqlite3_file* f) { return reinterpret_cast<File*>(f)->base; }

inline int Close(sqlite3_file* f) { return B(f)->pMethods->xClose(B(f)); }
inline int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  return B(f)->pMethods->xRead(B(f), p, n, off);
}
inline int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  return B(f)->pMethods->xWrite(B(f), p, n, off);
}
inline int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return B(f)->pMethods->xTruncate(B(f), size);
}
inline int Sync(sqlite3_file* f, int flags) {
  const int kind = reinterpret_cast<File*>(f)->kind;
  if (kind & SQLITE_OPEN_WAL) Counts().log++;
  if (kind & SQLITE_OPEN_MAIN_DB) Counts().main++;
  return B(f)->pMethods->xSync(B(f), flags);
}
inline int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return B(f)->pMethods->xFileSize(B(f), size);
}
inline int Lock(sqlite3_file* f, int level) { return B(f)->pMethods->xLock(B(f), level); }
inline int Unlock(sqlite3_file* f, int level) { return B(f)->pMethods->xUnlock(B(f), level); }
inline int CheckReservedLock(sqlite3_file* f, int* out) {
  return B(f)->pMethods->xCheckReservedLock(B(f), out);
}
inline int FileControl(sqlite3_file* f, int op, void* arg) {
  return B(f)->pMethods->xFileControl(B(f), op, arg);
}
inline int SectorSize(sqlite3_file* f) { return B(f)->pMethods->xSectorSize(B(f)); }
inline int DeviceCharacteristics(sqlite3_file* f) {
  return B(f)->pMethods->xDeviceCharacteristics(B(f));
}
inline int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return B(f)->pMethods->xShmMap(B(f), region, size, extend, out);
}
inline int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return B(f)->pMethods->xShmLock(B(f), offset, n, flags);
}
inline void ShmBarrier(sqlite3_file* f) { B(f)->pMethods->xShmBarrier(B(f)); }
inline int ShmUnmap(sqlite3_file* f, int remove) { return B(f)->pMethods->xShmUnmap(B(f), remove); }
inline int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return B(f)->pMethods->xFetch(B(f), off, n, out);
}
inline int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return B(f)->pMethods->xUnfetch(B(f), off, p);
}

inline const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

inline int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  file->base = reinterpret_cast<sqlite3_file*>(file + 1);
  file->kind = flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_DB);
  file->base->pMethods = nullptr;
  int rc = Base()->xOpen(Base(), name, file->base, flags, out_flags);
  // SQLite closes a file whose methods are set even when the open failed.
  file->self.pMethods = file->base->pMethods ? &kMethods : nullptr;
  return rc;
}

}  // namespace synccount_internal

inline const SyncCounts& InstallSyncCounter() {
  namespace in = synccount_internal;
  static const bool installed = [] {
    in::Base() = sqlite3_vfs_find(nullptr);
    if (in::Base() == nullptr) return false;
    static sqlite3_vfs vfs = *in::Base();
    vfs.pNext = nullptr;
    vfs.zName = "varlo-sync-counter";
    vfs.szOsFile = static_cast<int>(sizeof(in::File)) + in::Base()->szOsFile;
    vfs.xOpen = in::Open;
    return sqlite3_vfs_register(&vfs, /*makeDflt=*/1) == SQLITE_OK;
  }();
  if (!installed) abort();
  return in::Counts();
}

}  // namespace varlo::db::dbtest
