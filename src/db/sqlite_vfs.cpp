#include "db/sqlite_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace corvane::db {
namespace {

constexpr int kFrameHeader = 24;
// Collected bytes are written once they reach this much, commit or not.
constexpr size_t kMaxCollected = size_t{4} << 20;
constexpr size_t kWritePart = size_t{124} << 10;

// Consecutive writes not yet made: data[0, size) belongs at `offset` in the file.
struct Collected {
  unsigned char* data;
  size_t size;
  size_t capacity;
  sqlite3_int64 offset;
};

void clear(Collected& c) {
  std::free(c.data);
  c = Collected{};
}

// Writes what was collected. The default VFS hands at most 128 KiB - 1 to one system call
// (and reports a write of a multiple of 128 KiB as a full disk), so longer runs go in parts.
int flush(Collected& c, sqlite3_file* real) {
  int rc = SQLITE_OK;
  for (size_t at = 0; at < c.size && rc == SQLITE_OK; at += kWritePart) {
    const size_t n = std::min(kWritePart, c.size - at);
    rc = real->pMethods->xWrite(real, c.data + at, static_cast<int>(n),
                                c.offset + static_cast<sqlite3_int64>(at));
  }
  c.size = 0;
  return rc;
}

bool reserve(Collected& c, size_t more) {
  if (c.size + more <= c.capacity) return true;
  const size_t capacity = std::max({c.size + more, c.capacity * 2, size_t{256} << 10});
  auto* grown = static_cast<unsigned char*>(std::realloc(c.data, capacity));
  if (grown == nullptr) return false;
  c.data = grown;
  c.capacity = capacity;
  return true;
}

// Adds a write: what does not continue the collected run goes out first; a write too large (or
// a buffer that cannot grow) is made at once, after what was collected.
int collect(Collected& c, sqlite3_file* real, const void* p, int amount, sqlite3_int64 offset) {
  const auto n = static_cast<size_t>(amount);
  if (c.size > 0 &&
      (offset != c.offset + static_cast<sqlite3_int64>(c.size) || c.size + n > kMaxCollected)) {
    if (const int rc = flush(c, real); rc != SQLITE_OK) return rc;
  }
  if (n > kWritePart || !reserve(c, n)) {
    if (const int rc = flush(c, real); rc != SQLITE_OK) return rc;
    return real->pMethods->xWrite(real, p, amount, offset);
  }
  if (c.size == 0) c.offset = offset;
  std::memcpy(c.data + c.size, p, n);
  c.size += n;
  return SQLITE_OK;
}

struct WalFile;

// What both kinds of file start with: SQLite's handle, then the default VFS's file (in the same
// allocation, after the larger of the two).
struct Wrapped {
  sqlite3_file base;
  sqlite3_file* real;
};

// A database file and the pages a checkpoint wrote into it (in page order, mostly runs of
// pages next to each other), and the WAL file of its connection while that is open. Whatever
// either collected is written before the database's shared memory (where commits are published
// and checkpoints end) or its locks are touched, and before the file is synced, read or sized.
struct DbFile {
  Wrapped w;
  WalFile* wal;
  Collected pages;
};

// A WAL file and the writes not yet made.
struct WalFile {
  Wrapped w;
  DbFile* db;
  Collected frames;
  bool commit_pending;  // the next write is the page of a commit frame
};

constexpr int realFileOffset() {
  return static_cast<int>((std::max(sizeof(DbFile), sizeof(WalFile)) + 15) / 16 * 16);
}

sqlite3_vfs* defaultVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<Wrapped*>(f)->real; }

WalFile* walOf(sqlite3_file* f) { return reinterpret_cast<WalFile*>(f); }

DbFile* dbOf(sqlite3_file* f) { return reinterpret_cast<DbFile*>(f); }

int flush(WalFile* w) { return flush(w->frames, w->w.real); }

// Before any other use of a file: a WAL file writes what it collected, a database file what it
// and its WAL collected.
int settleWal(sqlite3_file* f) { return flush(walOf(f)); }

int settleDb(sqlite3_file* f) {
  DbFile* d = dbOf(f);
  const int wal = d->wal != nullptr ? flush(d->wal) : SQLITE_OK;
  const int pages = flush(d->pages, d->w.real);
  return wal != SQLITE_OK ? wal : pages;
}

// A frame header with a database size (bytes 4..7) belongs to the frame that commits.
bool isCommitFrameHeader(const void* p, int amount) {
  if (amount != kFrameHeader) return false;
  const auto* b = static_cast<const unsigned char*>(p);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int walWrite(sqlite3_file* f, const void* p, int amount, sqlite3_int64 offset) {
  WalFile* w = walOf(f);
  const bool commit_header = isCommitFrameHeader(p, amount);
  if (const int rc = collect(w->frames, w->w.real, p, amount, offset); rc != SQLITE_OK) {
    w->commit_pending = false;
    return rc;
  }
  // The frame that commits reaches the file before SQLite publishes it, and so does its header
  // alone (SQLite rewrites the headers of a transaction whose frames changed after they were
  // written, without their pages).
  const bool commit_page = std::exchange(w->commit_pending, commit_header);
  return commit_header || commit_page ? flush(w) : SQLITE_OK;
}

int walClose(sqlite3_file* f) {
  WalFile* w = walOf(f);
  const int flushed = flush(w);
  if (w->db != nullptr) w->db->wal = nullptr;
  w->db = nullptr;
  const int closed = w->w.real->pMethods->xClose(w->w.real);
  clear(w->frames);
  return flushed != SQLITE_OK ? flushed : closed;
}

int dbClose(sqlite3_file* f) {
  DbFile* d = dbOf(f);
  const int flushed = settleDb(f);
  if (d->wal != nullptr) d->wal->db = nullptr;
  d->wal = nullptr;
  const int closed = d->w.real->pMethods->xClose(d->w.real);
  clear(d->pages);
  return flushed != SQLITE_OK ? flushed : closed;
}

int dbWrite(sqlite3_file* f, const void* p, int amount, sqlite3_int64 offset) {
  DbFile* d = dbOf(f);
  if (d->wal != nullptr) {
    if (const int rc = flush(d->wal); rc != SQLITE_OK) return rc;
  }
  return collect(d->pages, d->w.real, p, amount, offset);
}

// The other methods: settle, then the default VFS's file.
template <int (*Settle)(sqlite3_file*)>
struct Passed {
  static int read(sqlite3_file* f, void* p, int amount, sqlite3_int64 offset) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xRead(realOf(f), p, amount, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xTruncate(realOf(f), size);
  }
  static int sync(sqlite3_file* f, int flags) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xSync(realOf(f), flags);
  }
  static int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
  }
  static int lock(sqlite3_file* f, int level) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xLock(realOf(f), level);
  }
  static int unlock(sqlite3_file* f, int level) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xUnlock(realOf(f), level);
  }
  static int checkReservedLock(sqlite3_file* f, int* out) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
  }
  static int fileControl(sqlite3_file* f, int op, void* arg) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
  }
  static int sectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
  static int deviceCharacteristics(sqlite3_file* f) {
    return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
  }
  static int shmMap(sqlite3_file* f, int page, int page_size, int extend, void volatile** out) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xShmMap(realOf(f), page, page_size, extend, out);
  }
  static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
  }
  static void shmBarrier(sqlite3_file* f) {
    // Publishing a commit follows this barrier; its frames were written when it was complete,
    // this only covers a write pattern SQLite does not use today (and cannot report a failure).
    (void)Settle(f);
    realOf(f)->pMethods->xShmBarrier(realOf(f));
  }
  static int shmUnmap(sqlite3_file* f, int delete_flag) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xShmUnmap(realOf(f), delete_flag);
  }
  static int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    if (const int rc = Settle(f); rc != SQLITE_OK) return rc;
    return realOf(f)->pMethods->xFetch(realOf(f), offset, amount, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return realOf(f)->pMethods->xUnfetch(realOf(f), offset, p);
  }

  // The methods of `version` (at most 3, the default VFS's own).
  static sqlite3_io_methods methods(int version, int (*close)(sqlite3_file*),
                                    int (*write)(sqlite3_file*, const void*, int, sqlite3_int64)) {
    sqlite3_io_methods m{};
    m.iVersion = std::min(version, 3);
    m.xClose = close;
    m.xRead = read;
    m.xWrite = write;
    m.xTruncate = truncate;
    m.xSync = sync;
    m.xFileSize = fileSize;
    m.xLock = lock;
    m.xUnlock = unlock;
    m.xCheckReservedLock = checkReservedLock;
    m.xFileControl = fileControl;
    m.xSectorSize = sectorSize;
    m.xDeviceCharacteristics = deviceCharacteristics;
    if (m.iVersion >= 2) {
      m.xShmMap = shmMap;
      m.xShmLock = shmLock;
      m.xShmBarrier = shmBarrier;
      m.xShmUnmap = shmUnmap;
    }
    if (m.iVersion >= 3) {
      m.xFetch = fetch;
      m.xUnfetch = unfetch;
    }
    return m;
  }
};

const sqlite3_io_methods* walMethods(int version) {
  using P = Passed<settleWal>;
  static const sqlite3_io_methods m[3] = {P::methods(1, walClose, walWrite),
                                          P::methods(2, walClose, walWrite),
                                          P::methods(3, walClose, walWrite)};
  return &m[std::clamp(version, 1, 3) - 1];
}

const sqlite3_io_methods* dbMethods(int version) {
  using P = Passed<settleDb>;
  static const sqlite3_io_methods m[3] = {P::methods(1, dbClose, dbWrite),
                                          P::methods(2, dbClose, dbWrite),
                                          P::methods(3, dbClose, dbWrite)};
  return &m[std::clamp(version, 1, 3) - 1];
}

bool isOurDb(const sqlite3_file* f) {
  if (f == nullptr || f->pMethods == nullptr) return false;
  for (int v = 1; v <= 3; ++v) {
    if (f->pMethods == dbMethods(v)) return true;
  }
  return false;
}

int vfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* base = defaultVfs(vfs);
  const bool wal = (flags & SQLITE_OPEN_WAL) != 0;
  const bool db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  // Journals and temporary files are the default VFS's, laid out in the handle SQLite gave.
  if (!wal && !db) return base->xOpen(base, name, f, flags, out_flags);
  auto* w = reinterpret_cast<Wrapped*>(f);
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + realFileOffset());
  w->real->pMethods = nullptr;
  if (wal) {
    WalFile* file = walOf(f);
    file->db = nullptr;
    file->frames = Collected{};
    file->commit_pending = false;
  } else {
    dbOf(f)->wal = nullptr;
    dbOf(f)->pages = Collected{};
  }
  const int rc = base->xOpen(base, name, w->real, flags, out_flags);
  if (w->real->pMethods == nullptr) {
    f->pMethods = nullptr;
    return rc;
  }
  const int version = w->real->pMethods->iVersion;
  if (!wal) {
    f->pMethods = dbMethods(version);
    return rc;
  }
  f->pMethods = walMethods(version);
  sqlite3_file* main = sqlite3_database_file_object(name);
  if (isOurDb(main)) {
    auto* d = reinterpret_cast<DbFile*>(main);
    d->wal = walOf(f);
    walOf(f)->db = d;
  }
  return rc;
}

// The rest goes to the default VFS as it is.
int vfsDelete(sqlite3_vfs* v, const char* name, int sync_dir) {
  return defaultVfs(v)->xDelete(defaultVfs(v), name, sync_dir);
}
int vfsAccess(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return defaultVfs(v)->xAccess(defaultVfs(v), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return defaultVfs(v)->xFullPathname(defaultVfs(v), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs* v, const char* name) {
  return defaultVfs(v)->xDlOpen(defaultVfs(v), name);
}
void vfsDlError(sqlite3_vfs* v, int n, char* out) {
  defaultVfs(v)->xDlError(defaultVfs(v), n, out);
}
void (*vfsDlSym(sqlite3_vfs* v, void* lib, const char* sym))(void) {
  return defaultVfs(v)->xDlSym(defaultVfs(v), lib, sym);
}
void vfsDlClose(sqlite3_vfs* v, void* lib) { defaultVfs(v)->xDlClose(defaultVfs(v), lib); }
int vfsRandomness(sqlite3_vfs* v, int n, char* out) {
  return defaultVfs(v)->xRandomness(defaultVfs(v), n, out);
}
int vfsSleep(sqlite3_vfs* v, int us) { return defaultVfs(v)->xSleep(defaultVfs(v), us); }
int vfsCurrentTime(sqlite3_vfs* v, double* out) {
  return defaultVfs(v)->xCurrentTime(defaultVfs(v), out);
}
int vfsGetLastError(sqlite3_vfs* v, int n, char* out) {
  return defaultVfs(v)->xGetLastError(defaultVfs(v), n, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
  return defaultVfs(v)->xCurrentTimeInt64(defaultVfs(v), out);
}
int vfsSetSystemCall(sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
  return defaultVfs(v)->xSetSystemCall(defaultVfs(v), name, call);
}
sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs* v, const char* name) {
  return defaultVfs(v)->xGetSystemCall(defaultVfs(v), name);
}
const char* vfsNextSystemCall(sqlite3_vfs* v, const char* name) {
  return defaultVfs(v)->xNextSystemCall(defaultVfs(v), name);
}

constexpr const char* kName = "corvane-batched-wal";

}  // namespace

const char* BatchedWalVfs() {
  static const char* name = []() -> const char* {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return nullptr;
    static sqlite3_vfs vfs{};
    vfs.iVersion = std::min(base->iVersion, 3);
    vfs.szOsFile = realFileOffset() + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = kName;
    vfs.pAppData = base;
    vfs.xOpen = vfsOpen;
    vfs.xDelete = vfsDelete;
    vfs.xAccess = vfsAccess;
    vfs.xFullPathname = vfsFullPathname;
    vfs.xDlOpen = base->xDlOpen != nullptr ? vfsDlOpen : nullptr;
    vfs.xDlError = base->xDlError != nullptr ? vfsDlError : nullptr;
    vfs.xDlSym = base->xDlSym != nullptr ? vfsDlSym : nullptr;
    vfs.xDlClose = base->xDlClose != nullptr ? vfsDlClose : nullptr;
    vfs.xRandomness = vfsRandomness;
    vfs.xSleep = vfsSleep;
    vfs.xCurrentTime = vfsCurrentTime;
    vfs.xGetLastError = base->xGetLastError != nullptr ? vfsGetLastError : nullptr;
    if (vfs.iVersion >= 2) {
      vfs.xCurrentTimeInt64 = base->xCurrentTimeInt64 != nullptr ? vfsCurrentTimeInt64 : nullptr;
    }
    if (vfs.iVersion >= 3) {
      vfs.xSetSystemCall = base->xSetSystemCall != nullptr ? vfsSetSystemCall : nullptr;
      vfs.xGetSystemCall = base->xGetSystemCall != nullptr ? vfsGetSystemCall : nullptr;
      vfs.xNextSystemCall = base->xNextSystemCall != nullptr ? vfsNextSystemCall : nullptr;
    }
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return kName;
  }();
  return name;
}

}  // namespace corvane::db
