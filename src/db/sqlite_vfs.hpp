#pragma once
// A VFS over SQLite's default one that writes a transaction's write-ahead log in one system
// call. SQLite writes every WAL frame as two writes (its 24-byte header, then the page), so a
// batch of request logs that dirties 60 pages costs 120 writes into the page cache; this layer
// collects the consecutive writes of a WAL file and hands them to the kernel at once.
//
// What is collected is written, at the latest, when the frame that commits the transaction is
// complete, inside that frame's own write call: a commit is reported to SQLite (and becomes
// visible to readers) only once its frames are in the file, and a failed write fails the commit.
// Any other call on the WAL file (read, sync, size, truncate, close, ...) and any call on its
// database file's shared memory, where commits are published, first writes what was collected.
//
// A checkpoint's page writes into the database file (in page order, mostly runs of adjacent
// pages) are collected the same way and written before the file is synced, read, sized or
// locked and before its shared memory is touched: a checkpoint ends with a sync of the database
// (unless synchronous=OFF, which the store never sets) and releases its shared-memory lock
// before any reader may read those pages from the database file instead of the log.
// Journals and temporary files pass straight through.

namespace corvane::db {

// The name to open connections with (registered on first use, never the default VFS).
const char* BatchedWalVfs();

}  // namespace corvane::db
