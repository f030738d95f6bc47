/*
 * Remembers the MD5 of files in an SQLite database, so that a file whose identity has not changed
 * need not be read again. A pass starts with BeginPass, which opens the database or keeps it open;
 * lookups compare the stored identity with the current one, Store collects new sums in memory, and
 * EndPass writes them and, given the names present, deletes the entries of other files. A fault
 * closes the database and pauses the cache until the next BeginPass. HashCacheReader answers
 * lookups from the same database read-only, without passes.
 */
#include "vesk/folder/hash_cache.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "vesk/base/logging.h"
#include "vesk/base/strings.h"
#include "vesk/config/ini.h"
#include "vesk/platform/paths.h"
#include "vesk/platform/private_file.h"

namespace vesk {

namespace {

// Layout of the database; user_version tells which one a file holds.
constexpr int kLayout = 1;
// The primary key keeps a folder's rows sorted by name, which serves the ordered reads of
// ReadBlock and Prune. The version is set inside OpenOnce's transaction, so a file shows layout 1
// only once both tables exist; the number must stay equal to kLayout.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS folders(id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS files("
    " folder INTEGER NOT NULL, name BLOB NOT NULL,"
    " dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL, ctime INTEGER NOT NULL, md5 BLOB NOT NULL,"
    " PRIMARY KEY(folder, name)) WITHOUT ROWID;"
    "PRAGMA user_version = 1;";
// Entries Prune reads at a time, which also bounds the deletions in one write transaction.
constexpr int kPruneBatch = 4096;
// Entries read at a time by LookupInOrder.
constexpr int kBlockRows = 1024;
// Lookups per read transaction: one snapshot serves many of them, where a statement on its own
// would take and drop the shared lock every time.
constexpr int kReadBatch = 1000;

// Extended result codes carry the primary code in their low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xff
// is 11, SQLITE_CORRUPT.
bool Damaged(int rc) {
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// Binds `text` as a blob: names are bytes, whatever their encoding.
int BindBytes(sqlite3_stmt* st, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the text may go away before the statement
  // runs. Blobs compare byte by byte, the same order std::string_view uses; the merges in
  // LookupInOrder and Prune depend on that.
  return sqlite3_bind_blob64(st, index, text.data(), text.size(), SQLITE_TRANSIENT);
}

// The view points into the statement's current row: it ends with the next step or reset, so
// callers copy what they keep. NULL and a zero-length blob both give an empty view.
std::string_view ColumnBytes(sqlite3_stmt* st, int col) {
  const void* p = sqlite3_column_blob(st, col);
  int n = sqlite3_column_bytes(st, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

// Frees a statement on every way out of a function.
struct Statement {
  sqlite3_stmt* st = nullptr;
  // Finalizing a null statement does nothing, so a failed prepare needs no check here.
  ~Statement() { sqlite3_finalize(st); }
};

}  // namespace

// Turns two digits into one byte: "0f" gives 0 * 16 + 15 = 15. On failure the first bytes of *out
// may already be written, so a caller must not use it then.
bool ParseMd5Hex(std::string_view hex, Md5Bytes* out) {
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const char a = hex[2 * i], b = hex[2 * i + 1];
    // Upper-case digits are another text: compared as text, they never match.
    if ((a >= 'A' && a <= 'F') || (b >= 'A' && b <= 'F')) return false;
    const int hi = HexDigitValue(a), lo = HexDigitValue(b);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

std::string HashCacheFileName(const std::string& configpath) {
  return std::filesystem::path(configpath).filename().string() + ".hashcache.db";
}

// An empty result means that there is no cache. The setting is tried as a boolean before it is
// taken as a path: false turns the cache off, while true or no value puts the database into the
// state folder, if there is one.
std::string HashCacheFile(const Config& config, const std::string& configpath) {
  const std::string value(TrimSpace(config.Hash_cache));
  if (auto on = ini::ParseBool(value); on && !*on) return {};
  if (value.empty() || ini::ParseBool(value)) {
    if (config.Run.StateFolder.empty()) return {};
    return (std::filesystem::path(config.Run.StateFolder) / HashCacheFileName(configpath)).string();
  }
  // A relative path starts at the configuration file's folder. For /etc/vesk/a.conf, "sums.db"
  // becomes /etc/vesk/sums.db, and "sums/" becomes /etc/vesk/sums/a.conf.hashcache.db.
  std::filesystem::path path(value);
  if (path.is_relative()) path = std::filesystem::path(configpath).parent_path() / path;
  std::error_code ec;
  if (value.back() == '/' || std::filesystem::is_directory(platform::FsPath(path.string()), ec))
    return (path / HashCacheFileName(configpath)).string();
  return path.string();
}

HashCache::HashCache(std::string database, std::string folder, std::string log_prefix, Options options)
    : database_(std::move(database)), folder_(std::move(folder)), prefix_(std::move(log_prefix)), options_(options) {}

// Sums still pending are written before the connection goes; after a fault there are none, since
// Fault drops them.
HashCache::~HashCache() {
  Flush();
  Close();
}

// Must come before the lookups and stores of a pass. Clears the pause a fault left behind, so each
// pass tries the database again, and drops sums not yet flushed. False when the database cannot be
// used.
bool HashCache::BeginPass() {
  paused_ = false;
  faulted_ = false;
  pending_.clear();
  hits_ = 0;
  misses_ = 0;
  block_valid_ = false;
  block_rows_.clear();
  block_names_.clear();
  if (db_ && !Replaced()) return true;
  return Open();
}

// An open connection keeps using the file it opened even after the path is removed or names
// another one. Device and inode, noted by OpenOnce, reveal this; the connection is then closed so
// that BeginPass opens the path anew.
bool HashCache::Replaced() {
  struct stat st;
  if (::stat(database_.c_str(), &st) == 0 && st.st_dev == file_dev_ && st.st_ino == file_ino_) return false;
  // Removed or moved aside (by a person, or by another agent that found it damaged).
  if (!reported_) {
    reported_ = true;
    VLOG_ERROR("%s Hash cache %s: the database file is gone, building it afresh", prefix_, database_);
  }
  Close();
  return true;
}

// Tries at most twice: only damage earns a second attempt, on a new file. Other failures have been
// through Fault already.
bool HashCache::Open() {
  bool damaged = false;
  if (OpenOnce(&damaged)) return true;
  if (!damaged) return false;
  // A damaged file is kept aside for whoever wants to look at it; the cache starts afresh.
  MoveAside();
  paused_ = false;
  return OpenOnce(&damaged);
}

// Sets *damaged, without logging, when one of the steps reported through `failed` finds a damaged
// file; Open then moves it aside. Other failures go to Fault, which pauses the cache.
bool HashCache::OpenOnce(bool* damaged) {
  // The database lists every file of the folder with its MD5: its owner's only, as are the
  // folders created for it. SQLite gives its journal files the database file's mode.
  const auto parent = std::filesystem::path(database_).parent_path();
  if (!parent.empty()) (void)platform::CreatePrivateFolders(parent.string());
  std::error_code ec;
  if (!std::filesystem::exists(platform::FsPath(database_), ec) && !ec)
    (void)platform::CreatePrivateFile(database_, {});

  int rc = sqlite3_open_v2(database_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return Fault("cannot open the database", rc);
  sqlite3_extended_result_codes(db_, 1);
  // Other agents may hold the write lock of the same file; SQLite retries for this long before it
  // reports it busy.
  sqlite3_busy_timeout(db_, static_cast<int>(options_.busy_timeout.count()));

  auto failed = [&](const char* what, int code) {
    *damaged = Damaged(code);
    return *damaged ? (Close(), false) : Fault(std::string("cannot ") + what + " the database", code);
  };
  // A new, empty file reads as version 0, which leads to the creation of the tables below.
  int layout = -1;
  {
    Statement st;
    rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &st.st, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(st.st)) == SQLITE_ROW) {
      layout = sqlite3_column_int(st.st, 0);
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK) return failed("read", rc);
  // Written by another version of the agent: left as it is.
  if (layout != 0 && layout != kLayout)
    return Fault(Format("the database has layout %d, which this version does not know", layout), SQLITE_OK);
  // The journal mode is a property of the file: the first agent sets it for all. The file is
  // read through a mapping, bounded so that a large folder's pass does not keep its whole
  // database resident (passes read it in name order, a block at a time).
  rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA mmap_size=0;", nullptr, nullptr,
                    nullptr);
  if (rc != SQLITE_OK) return failed("set up", rc);
  if (layout == 0) {
    // Two agents may create the tables at once: the write lock orders them.
    rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // The layout was read before the lock was taken, so another agent may have made the tables
    // meanwhile. IF NOT EXISTS lets the second one pass over them.
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, kCreate, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return failed("create", rc);
    }
  }

  {
    Statement add, get;
    // The insert is ignored when the folder is known, so the id has to come from the select: it is
    // the same number on every later open, and the folder's entries are found again.
    rc = sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO folders(path) VALUES(?1)", -1, &add.st, nullptr);
    if (rc == SQLITE_OK) rc = BindBytes(add.st, 1, folder_);
    if (rc == SQLITE_OK && (rc = sqlite3_step(add.st)) == SQLITE_DONE) rc = SQLITE_OK;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db_, "SELECT id FROM folders WHERE path = ?1", -1, &get.st, nullptr);
    if (rc == SQLITE_OK) rc = BindBytes(get.st, 1, folder_);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(get.st);
      if (rc == SQLITE_ROW) {
        folder_id_ = sqlite3_column_int64(get.st, 0);
        rc = SQLITE_OK;
      } else if (rc == SQLITE_DONE) {
        // The row was just ensured, so finding none is treated as an error and not as an empty
        // cache.
        rc = SQLITE_INTERNAL;
      }
    }
    if (rc != SQLITE_OK) return failed("register the folder in", rc);
  }

  // Entries of folders that are gone (another configuration's, or one removed since) describe
  // files that no longer exist.
  if (!DropVanishedFolders()) return false;

  // The order must match `targets` below, and the bound parameters and columns must match their
  // use in Lookup, Flush, Prune and ReadBlock.
  const char* statements[] = {
      "SELECT dev, ino, size, mtime, ctime, md5 FROM files WHERE folder = ?1 AND name = ?2",
      "INSERT OR REPLACE INTO files(folder, name, dev, ino, size, mtime, ctime, md5) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      "SELECT name FROM files WHERE folder = ?1 AND name > ?2 ORDER BY name LIMIT ?3",
      "DELETE FROM files WHERE folder = ?1 AND name = ?2",
      "SELECT name, dev, ino, size, mtime, ctime, md5 FROM files WHERE folder = ?1 AND name >= ?2 ORDER BY name "
      "LIMIT ?3",
  };
  sqlite3_stmt** targets[] = {&lookup_, &upsert_, &names_, &remove_, &block_};
  for (size_t i = 0; i < 5; ++i) {
    rc = sqlite3_prepare_v3(db_, statements[i], -1, SQLITE_PREPARE_PERSISTENT, targets[i], nullptr);
    // Statements prepared before the failing one are finalized by Close, which both ways out of
    // `failed` reach.
    if (rc != SQLITE_OK) return failed("prepare", rc);
  }
  // Taken from the path after opening, as the identity that Replaced compares at the next pass.
  struct stat st;
  if (::stat(database_.c_str(), &st) != 0) return Fault("cannot find the database it opened", SQLITE_OK);
  file_dev_ = st.st_dev;
  file_ino_ = st.st_ino;
  VLOG_DEBUG("%s Hash cache %s (folder %d)", prefix_, database_, folder_id_);
  return true;
}

// Collects the ids first and deletes after the select is finalized, all in one transaction, so a
// folder never loses only its row or only its files.
bool HashCache::DropVanishedFolders() {
  std::vector<int64_t> gone;
  {
    Statement st;
    int rc = sqlite3_prepare_v2(db_, "SELECT id, path FROM folders", -1, &st.st, nullptr);
    // rc is put back to SQLITE_OK for each row to keep the loop going. It therefore ends as
    // SQLITE_DONE after the last row, or as the error of the prepare or step.
    while (rc == SQLITE_OK && (rc = sqlite3_step(st.st)) == SQLITE_ROW) {
      rc = SQLITE_OK;
      const int64_t id = sqlite3_column_int64(st.st, 0);
      const std::string path(ColumnBytes(st.st, 1));
      struct stat info;
      // Only ENOENT counts as gone. A folder that cannot be examined for another reason, such as
      // refused access, keeps its entries, and so does this cache's own folder.
      if (id != folder_id_ && ::stat(path.c_str(), &info) != 0 && errno == ENOENT) gone.push_back(id);
    }
    if (rc != SQLITE_DONE) return Fault("cannot read the database", rc);
  }
  if (gone.empty()) return true;
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  for (int64_t id : gone) {
    const std::string sql = Format("DELETE FROM files WHERE folder = %d; DELETE FROM folders WHERE id = %d;", id, id);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return Fault("cannot write the database", rc);
}

// Ends the read transaction that Lookup leaves open between calls. Flush and ReadBlock call it
// first: BEGIN fails inside a transaction, and a block should not come from an old snapshot. True
// when none was open.
bool HashCache::EndRead() {
  if (!reading_) return true;
  reading_ = false;
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK || Fault("cannot read the database", rc);
}

// May be called repeatedly or on a half-opened database, as null statements are ignored and the
// pointers are reset.
void HashCache::Close() {
  reading_ = false;
  block_valid_ = false;
  for (sqlite3_stmt** st : {&lookup_, &upsert_, &names_, &remove_, &block_}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
  // sqlite3_close_v2 accepts statements that are still alive and frees the connection after the
  // last of them. Faults in OpenOnce and DropVanishedFolders need this, because their local
  // statements are finalized only on return.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// The connection is closed before its file is renamed. If the rename fails the file is deleted, or
// the next open would meet the same damage.
void HashCache::MoveAside() {
  Close();
  const std::string aside = database_ + ".damaged";
  std::error_code ec;
  std::filesystem::rename(platform::FsPath(database_), platform::FsPath(aside), ec);
  if (ec) std::filesystem::remove(platform::FsPath(database_), ec);
  // The journal files belong to the damaged file.
  std::filesystem::remove(platform::FsPath(database_ + "-wal"), ec);
  // Left in place, the journal files would be taken for those of the new database under the same
  // name.
  std::filesystem::remove(platform::FsPath(database_ + "-shm"), ec);
  VLOG_ERROR("%s Hash cache %s is damaged: moved aside to %s, building it afresh", prefix_, database_, aside);
}

// Returns false in all cases, so a caller can return its result directly. Afterwards the prepared
// statements are finalized and null: a caller must reset its statement before the call and stop
// using the database after it.
bool HashCache::Fault(const std::string& what, int rc) {
  faulted_ = true;
  paused_ = true;
  pending_.clear();
  if (Damaged(rc)) {
    MoveAside();  // logs
    return false;
  }
  // One message per run of faults; EndPassListed allows the next one after a pass without a fault.
  if (!reported_) {
    reported_ = true;
    std::string reason = what;
    // The message belongs to the connection, so it is built before Close. SQLITE_OK marks a fault
    // that did not come from SQLite and gets no such text.
    if (rc != SQLITE_OK) reason += std::string(": ") + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    if (const int err = db_ ? sqlite3_system_errno(db_) : 0; err != 0 && (rc & 0xff) == SQLITE_CANTOPEN)
      reason += std::string(" (") + std::strerror(err) + ")";
    VLOG_ERROR("%s Hash cache %s: %s; files are read in full until it works again", prefix_, database_, reason);
  }
  Close();
  return false;
}

// Gives the part of `path` below `folder` as a view into `path`, which must outlive it. Below
// "/data", "/data/a/b" gives "a/b"; "/data" and "/data/" give false, as no name is left.
bool NameBelow(std::string_view folder, std::string_view path, std::string_view separators, std::string_view* name) {
  const size_t n = folder.size();
  if (n == 0 || path.size() <= n || path.compare(0, n, folder) != 0) return false;
  size_t skip = n;
  // Without its own trailing separator the folder must be followed by one in the path: for
  // "/data", the path "/database/x" has 'b' at index 5 and is refused. A folder such as "/"
  // already ends in one, so nothing more is skipped.
  if (separators.find(folder.back()) == std::string_view::npos) {
    if (separators.find(path[n]) == std::string_view::npos) return false;
    skip = n + 1;
  }
  *name = path.substr(skip);
  return !name->empty();
}

bool HashCache::Relative(const std::string& path, std::string_view* name) const {
  return NameBelow(folder_, path, platform::kPathSeparators, name);
}

// Finds one name in any order. Empty when the name is unknown, its identity differs or the
// database fails; the caller cannot tell these apart. Sums still pending in memory are not seen.
std::string HashCache::Lookup(const std::string& path, const FileIdentity& id) {
  std::string_view name;
  if (!Usable() || !Relative(path, &name)) return {};
  if (!reading_) {
    // The transaction stays open across calls until kReadBatch lookups are done or EndRead is
    // called.
    const int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Fault("cannot read the database", rc);
      return {};
    }
    reading_ = true;
    reads_ = 0;
  }
  sqlite3_stmt* st = lookup_;
  sqlite3_bind_int64(st, 1, folder_id_);
  BindBytes(st, 2, name);
  int rc = sqlite3_step(st);
  std::string md5;
  if (rc == SQLITE_ROW) {
    // Device and inode are unsigned but SQLite integers are signed: an inode of 2^64 - 1 is stored
    // as -1, and the cast brings it back. One differing field is enough for a miss.
    const bool same = static_cast<uint64_t>(sqlite3_column_int64(st, 0)) == id.dev &&
                      static_cast<uint64_t>(sqlite3_column_int64(st, 1)) == id.ino &&
                      sqlite3_column_int64(st, 2) == id.size && sqlite3_column_int64(st, 3) == id.mtime_ns &&
                      sqlite3_column_int64(st, 4) == id.ctime_ns;
    const std::string_view bytes = ColumnBytes(st, 5);
    if (same && bytes.size() == 16) md5 = HexEncode(bytes);
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  }
  // Must follow the last use of the row's bytes, and comes before Fault, which finalizes the
  // statement.
  sqlite3_reset(st);
  if (rc != SQLITE_OK) {
    Fault("cannot read the database", rc);
    return {};
  }
  ++(md5.empty() ? misses_ : hits_);
  if (++reads_ >= kReadBatch && !EndRead()) return {};
  return md5;
}

// Loads up to kBlockRows entries from `name` on and puts the cursor on the first. The block stays
// invalid unless the whole read succeeds.
bool HashCache::ReadBlock(std::string_view name) {
  block_rows_.clear();
  block_names_.clear();
  block_next_ = 0;
  block_valid_ = false;
  if (!EndRead()) return false;
  sqlite3_stmt* st = block_;
  sqlite3_bind_int64(st, 1, folder_id_);
  BindBytes(st, 2, name);
  sqlite3_bind_int(st, 3, kBlockRows);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Row r;
    const std::string_view n = ColumnBytes(st, 0);
    // Names share one buffer and rows keep offsets, since views would dangle when the buffer
    // grows.
    r.at = static_cast<uint32_t>(block_names_.size());
    r.size = static_cast<uint32_t>(n.size());
    block_names_.append(n);
    r.id.dev = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
    r.id.ino = static_cast<uint64_t>(sqlite3_column_int64(st, 2));
    r.id.size = sqlite3_column_int64(st, 3);
    r.id.mtime_ns = sqlite3_column_int64(st, 4);
    r.id.ctime_ns = sqlite3_column_int64(st, 5);
    const std::string_view md5 = ColumnBytes(st, 6);
    r.md5_ok = md5.size() == r.md5.size();
    if (r.md5_ok) std::memcpy(r.md5.data(), md5.data(), r.md5.size());
    block_rows_.push_back(r);
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return Fault("cannot read the database", rc);
  block_from_.assign(name.data(), name.size());
  // Fewer rows than asked for means the folder's entries end here: 1024 rows call for another read
  // later, 1023 do not.
  block_to_end_ = block_rows_.size() < static_cast<size_t>(kBlockRows);
  block_valid_ = true;
  return true;
}

// Merges ascending names with the sorted entries, so most calls need no query. With entries a, c,
// e, asking for b moves the cursor to c and misses; c then hits and can be asked again; a now lies
// behind the cursor and goes to Lookup.
std::string HashCache::LookupInOrder(const std::string& path, const FileIdentity& id) {
  std::string_view name;
  if (!Usable() || !Relative(path, &name)) return {};
  // Asked out of order: behind the block, or behind a row the cursor has passed already (the
  // rows before the cursor were all below the name asked before). Names joined with '\\' (Windows)
  // come from the walk in the order of their '/' form, which is not their byte order.
  if (block_valid_ &&
      (name < std::string_view(block_from_) || (block_next_ > 0 && name <= RowName(block_rows_[block_next_ - 1]))))
    return Lookup(path, id);
  for (;;) {
    // A used-up block is replaced by one that starts at the asked name, so entries between the two
    // are never loaded. The new block either begins at or after the name or is empty and final, so
    // the loop ends.
    if (!block_valid_ || (block_next_ == block_rows_.size() && !block_to_end_)) {
      if (!ReadBlock(name)) return {};
    }
    while (block_next_ < block_rows_.size() && RowName(block_rows_[block_next_]) < name) ++block_next_;
    if (block_next_ < block_rows_.size() || block_to_end_) break;
  }
  std::string md5;
  if (block_next_ < block_rows_.size()) {
    const Row& r = block_rows_[block_next_];
    if (RowName(r) == name && r.id == id && r.md5_ok)
      md5 = HexEncode(std::string_view(reinterpret_cast<const char*>(r.md5.data()), r.md5.size()));
  }
  // Counts the call as a hit or a miss; calls passed on to Lookup are counted there.
  ++(md5.empty() ? misses_ : hits_);
  return md5;
}

// Queues a sum for the next Flush, which runs by itself once a batch is full. Paths outside the
// folder and malformed sums are ignored.
void HashCache::Store(const std::string& path, const FileIdentity& id, const std::string& md5, int64_t read_start) {
  std::string_view name;
  if (!Usable() || !Relative(path, &name)) return;
  // A file changed shortly before or during the read could change again within the same timestamp
  // and keep its identity, leaving a wrong sum. With read_start 10000 and settle 2000, a ctime of
  // 8000 is refused and 7999 is kept.
  if (id.ctime_ns >= read_start - static_cast<int64_t>(options_.settle.count())) return;
  Pending p{std::string(name), id, {}};
  if (!ParseMd5Hex(md5, &p.md5)) return;
  pending_.push_back(std::move(p));
  if (pending_.size() >= options_.batch) Flush();
}

// Writes the pending sums in one transaction, so they are stored together or not at all. They are
// dropped on failure too; those files simply have no new entry. True with nothing pending.
bool HashCache::Flush() {
  if (!Usable() || !EndRead()) return false;
  if (pending_.empty()) return true;
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fault("cannot write the database", rc);
  for (const Pending& p : pending_) {
    sqlite3_stmt* st = upsert_;
    sqlite3_bind_int64(st, 1, folder_id_);
    BindBytes(st, 2, p.name);
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(p.id.dev));
    sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(p.id.ino));
    sqlite3_bind_int64(st, 5, p.id.size);
    sqlite3_bind_int64(st, 6, p.id.mtime_ns);
    sqlite3_bind_int64(st, 7, p.id.ctime_ns);
    // No copy is needed: pending_ is not touched until the loop has run every statement.
    sqlite3_bind_blob(st, 8, p.md5.data(), static_cast<int>(p.md5.size()), SQLITE_STATIC);
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) break;
    rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  pending_.clear();
  if (rc != SQLITE_OK) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return Fault("cannot write the database", rc);
  }
  return true;
}

// Without a list nothing is pruned, but pending sums are still written. The paths must be sorted
// by their names below the folder, as Prune needs them.
void HashCache::EndPass(const std::vector<std::string>* present) {
  if (!present) {
    EndPassListed(NameSource());
    return;
  }
  auto it = present->begin();
  EndPassListed([&](std::string_view* name) {
    // Skips paths that are not below the folder. The names are views into `present`, so they stay
    // valid while Prune holds one.
    while (it != present->end())
      if (Relative(*it++, name)) return true;
    return false;
  });
}

void HashCache::EndPassListed(const NameSource& present) {
  // Pruning is skipped when the flush failed, because the statements it needs are closed by then.
  if (Flush() && present) Prune(present);
  VLOG_DEBUG("%s Hash cache: %d files compared by their cached MD5, %d read", prefix_, hits_.load(), misses_.load());
  // A whole pass without a fault: the next fault is news again.
  if (Usable() && !faulted_) reported_ = false;
}

// Walks the folder's entries in name order beside the sorted paths of the pass and deletes
// the entries no path matches, a batch at a time.
void HashCache::Prune(const NameSource& present) {
  // `present` must yield names in ascending byte order; an entry whose name comes too late is
  // deleted. A source that yields nothing empties the folder's entries.
  std::string_view here;
  bool more = present(&here);
  std::string after;  // the last name seen
  for (;;) {
    std::vector<std::string> gone;
    int rows = 0;
    sqlite3_stmt* st = names_;
    sqlite3_bind_int64(st, 1, folder_id_);
    BindBytes(st, 2, after);
    sqlite3_bind_int(st, 3, kPruneBatch);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      ++rows;
      const std::string_view name = ColumnBytes(st, 0);
      while (more && here < name) more = present(&here);
      // The source now stands at the first name not below the entry. With entries a, b, d and
      // files a, c, d, entry b meets c and is marked as gone.
      if (!more || here != name) gone.emplace_back(name);
      after.assign(name.data(), name.size());
    }
    // Ends the read before the deletions begin, so the write lock is held only for them.
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
      Fault("cannot read the database", rc);
      return;
    }
    if (!gone.empty()) {
      rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      for (const auto& name : gone) {
        if (rc != SQLITE_OK) break;
        sqlite3_bind_int64(remove_, 1, folder_id_);
        BindBytes(remove_, 2, name);
        rc = sqlite3_step(remove_);
        sqlite3_reset(remove_);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
      }
      if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        Fault("cannot write the database", rc);
        return;
      }
    }
    // A short batch is the last one: 10000 entries come as 4096, 4096 and 1808. The next batch
    // starts after the last name seen, whether or not that entry was deleted.
    if (rows < kPruneBatch) return;
  }
}

// Each failure here, from a missing file to an unknown layout or folder, leaves lookup_ null, and
// Lookup then finds nothing. Nothing is logged or created.
HashCacheReader::HashCacheReader(const std::string& database, std::string folder) : folder_(std::move(folder)) {
  if (database.empty()) return;
  struct stat st;
  if (::stat(database.c_str(), &st) != 0) return;
  if (sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, and it has to be closed as
    // well.
    Close();
    return;
  }
  sqlite3_busy_timeout(db_, 2000);
  int layout = -1;
  {
    Statement st2;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &st2.st, nullptr) == SQLITE_OK &&
        sqlite3_step(st2.st) == SQLITE_ROW)
      layout = sqlite3_column_int(st2.st, 0);
  }
  if (layout != kLayout) {
    Close();
    return;
  }
  {
    Statement get;
    if (sqlite3_prepare_v2(db_, "SELECT id FROM folders WHERE path = ?1", -1, &get.st, nullptr) != SQLITE_OK ||
        BindBytes(get.st, 1, folder_) != SQLITE_OK || sqlite3_step(get.st) != SQLITE_ROW) {
      Close();
      return;
    }
    folder_id_ = sqlite3_column_int64(get.st, 0);
  }
  if (sqlite3_prepare_v2(db_, "SELECT dev, ino, size, mtime, ctime, md5 FROM files WHERE folder = ?1 AND name = ?2", -1,
                         &lookup_, nullptr) != SQLITE_OK) {
    lookup_ = nullptr;
    Close();
  }
}

HashCacheReader::~HashCacheReader() { Close(); }

void HashCacheReader::Close() {
  sqlite3_finalize(lookup_);
  lookup_ = nullptr;
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Follows the same rules as HashCache::Lookup, but each call is a read of its own and nothing is
// counted. A failed step looks like an unknown name.
std::string HashCacheReader::Lookup(const std::string& path, const FileIdentity& id) {
  if (!lookup_) return {};
  std::string_view name;
  if (!NameBelow(folder_, path, platform::kPathSeparators, &name)) return {};
  sqlite3_bind_int64(lookup_, 1, folder_id_);
  BindBytes(lookup_, 2, name);
  std::string md5;
  if (sqlite3_step(lookup_) == SQLITE_ROW) {
    const bool same = static_cast<uint64_t>(sqlite3_column_int64(lookup_, 0)) == id.dev &&
                      static_cast<uint64_t>(sqlite3_column_int64(lookup_, 1)) == id.ino &&
                      sqlite3_column_int64(lookup_, 2) == id.size && sqlite3_column_int64(lookup_, 3) == id.mtime_ns &&
                      sqlite3_column_int64(lookup_, 4) == id.ctime_ns;
    const std::string_view bytes = ColumnBytes(lookup_, 5);
    if (same && bytes.size() == 16) md5 = HexEncode(bytes);
  }
  // Ends the read, so no snapshot is held between calls, and readies the statement for the next
  // one.
  sqlite3_reset(lookup_);
  return md5;
}

}  // namespace vesk
