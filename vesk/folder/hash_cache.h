// The hash cache of the checker: for each local file a pass has hashed, the file's identity
// (device, inode, size, modification and change time in nanoseconds) and its MD5, kept in an
// SQLite database (WAL journal, busy timeout), so that a pass reads only the files that
// changed. Entries are keyed by the folder's resolved path and the file's path below it, so
// any number of HashCache objects, in this process or in others, may share one database file:
// SQLite's locking keeps it whole.
//
// A cached MD5 only spares reading a file when it is compared with its object; it is never
// trusted for removing a file.
//
// Faults (a folder that cannot be created, an unreadable, locked, corrupt or unknown database,
// a full disk) never reach the caller: the first one is logged at error level, the cache
// answers "unknown" and records nothing for the rest of the pass, and the next pass tries
// again. A damaged database file is moved aside and built afresh, and so is one that
// disappeared while it was open.
//
// One HashCache serves one folder and is used by one thread at a time (its checker's pass).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/config/config.h"
#include "vesk/folder/file_identity.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vesk {

// The database file of the hash cache of the configuration file `configpath`; empty when the
// cache is off. `Hash_cache` of the [global] section decides: empty means the default file in
// the state folder (none without a state folder); a false word ("off", "no", "false", "0", ...)
// turns the cache off; anything else is the database file, or the folder that holds the
// default file when it names an existing folder or ends in "/". A relative path is taken from
// the configuration file's folder.
std::string HashCacheFile(const Config& config, const std::string& configpath);

// The default database file name: the configuration file's base name + ".hashcache.db".
std::string HashCacheFileName(const std::string& configpath);

using Md5Bytes = std::array<unsigned char, 16>;
// The bytes of an MD5 written as 32 lower-case hexadecimal digits, as get_md5 writes it; false
// for any other text.
bool ParseMd5Hex(std::string_view hex, Md5Bytes* out);

// The name of `path` below `folder`: what follows the folder's path and one of `separators`
// (none when the folder's path ends in one). False when `path` is not below the folder. The
// cache's entries are keyed by this name, written with the separators the walk used.
bool NameBelow(std::string_view folder, std::string_view path, std::string_view separators, std::string_view* name);

class HashCache {
 public:
  struct Options {
    std::chrono::milliseconds busy_timeout{5000};  // how long to wait for another writer
    // A file whose change time lies less than this before its read began is not recorded: a
    // second write within the same time stamp would not show in its identity.
    std::chrono::nanoseconds settle{std::chrono::seconds(2)};
    size_t batch = 512;  // entries written per transaction
  };

  // `database`: the database file; `folder`: the folder's resolved path (the entries' key);
  // `log_prefix` starts the cache's log lines.
  HashCache(std::string database, std::string folder, std::string log_prefix, Options options);
  ~HashCache();
  HashCache(const HashCache&) = delete;
  HashCache& operator=(const HashCache&) = delete;

  // Starts a pass: opens the database when it is not open (creating its folder and tables, or
  // rebuilding a damaged file). False: the pass goes without the cache.
  bool BeginPass();
  // The cached MD5 (32 lower-case hexadecimal digits) of the file `path` below the folder when
  // `id` is still the identity it was hashed at; empty otherwise.
  std::string Lookup(const std::string& path, const FileIdentity& id);
  // As Lookup, for a pass that asks for its files in the byte order of their paths below the
  // folder: the entries are read a block at a time in that order instead of one query per
  // file. A name asked for out of order is looked up on its own.
  std::string LookupInOrder(const std::string& path, const FileIdentity& id);
  // Records `md5` of `path`, read from the file with identity `id` starting at `read_start`
  // (nanoseconds since the Unix epoch). Written in batches.
  void Store(const std::string& path, const FileIdentity& id, const std::string& md5, int64_t read_start);
  // Ends the pass: writes what is pending. With `present` (every path the pass listed, sorted
  // in byte order) it also drops the entries of files that are not among them.
  void EndPass(const std::vector<std::string>* present);
  // The names (paths below the folder) of a pass in byte order, one per call; false at the end.
  using NameSource = std::function<bool(std::string_view* name)>;
  // Ends the pass and drops the entries of files whose names `present` does not yield.
  void EndPassListed(const NameSource& present);

  // True while the database is open and no fault stopped it in this pass.
  bool Usable() const { return db_ != nullptr && !paused_; }
  // Lookups of the current (or last) pass that found the file unchanged, and the others.
  // Readable from any thread.
  uint64_t Hits() const { return hits_.load(); }
  uint64_t Misses() const { return misses_.load(); }

 private:
  // One entry read ahead by LookupInOrder.
  struct Row {
    uint32_t at = 0;  // the name in block_names_
    uint32_t size = 0;
    FileIdentity id;
    Md5Bytes md5{};
    bool md5_ok = false;
  };
  std::string_view RowName(const Row& r) const { return std::string_view(block_names_).substr(r.at, r.size); }
  // Reads the block of entries from `name` on; false after a fault.
  bool ReadBlock(std::string_view name);
  struct Pending {
    std::string name;
    FileIdentity id;
    Md5Bytes md5;
  };
  bool Open();
  bool OpenOnce(bool* damaged);
  // True (and the database closed) when the open file is no longer at its path.
  bool Replaced();
  // Removes the entries of folders whose path no longer exists.
  bool DropVanishedFolders();
  void Close();
  void MoveAside();
  bool Flush();
  // Ends the read transaction the lookups share; false after a fault.
  bool EndRead();
  void Prune(const NameSource& present);
  // Handles a failed SQLite call: logs the first fault, pauses the cache for the pass, and
  // closes (or, when damaged, moves aside) the database. Always false.
  bool Fault(const std::string& what, int rc);
  // The path below the folder; false when `path` is not below it.
  bool Relative(const std::string& path, std::string_view* name) const;

  const std::string database_;
  const std::string folder_;
  const std::string prefix_;
  const Options options_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* names_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  int64_t folder_id_ = 0;
  dev_t file_dev_ = 0;  // the database file that is open
  ino_t file_ino_ = 0;
  bool paused_ = false;    // a fault stopped the cache for the rest of this pass
  bool reported_ = false;  // a fault was logged and no pass has gone well since
  bool faulted_ = false;   // a fault happened in this pass
  bool reading_ = false;   // a read transaction is open for the lookups
  int reads_ = 0;          // lookups in it
  std::vector<Pending> pending_;
  sqlite3_stmt* block_ = nullptr;  // the entries from a name on, in name order
  std::vector<Row> block_rows_;    // read ahead for LookupInOrder
  std::string block_names_;
  std::string block_from_;  // the block holds every entry from this name to its last row
  size_t block_next_ = 0;
  bool block_valid_ = false;
  bool block_to_end_ = false;  // ... and to the end of the folder's entries
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

// Read-only view of a hash cache for a command that runs beside an agent (verify): opens an
// existing database without creating, repairing, locking for writes or changing anything in
// it, and answers lookups for one folder. Any fault (no file, another layout, a busy or damaged
// database) turns it into a cache that knows nothing. One thread at a time.
class HashCacheReader {
 public:
  HashCacheReader(const std::string& database, std::string folder);
  ~HashCacheReader();
  HashCacheReader(const HashCacheReader&) = delete;
  HashCacheReader& operator=(const HashCacheReader&) = delete;

  bool Usable() const { return lookup_ != nullptr; }
  // The cached MD5 of `path` below the folder when `id` is still the identity it was hashed at;
  // empty otherwise.
  std::string Lookup(const std::string& path, const FileIdentity& id);

 private:
  void Close();
  const std::string folder_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
  int64_t folder_id_ = -1;
};

}  // namespace vesk
