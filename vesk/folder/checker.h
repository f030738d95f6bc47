// The periodic checker of one folder: at start and then once per checker interval it walks the
// folder, lists the container, queues an upload for every file whose object is missing or
// differs, and in archive mode removes local files whose objects match and are older than the
// retention. Files whose identity has not changed since they were last hashed are compared
// through the hash cache instead of being read again (when the configuration has one); a file
// is always read afresh before it is removed. It also runs the folder's statistics routine (DumpStats) beside it. A
// Checker is owned by the driver's thread; its passes and DumpStats run on threads of their own. Closing its registered
// stop signal makes it leave after its current (or one more) pass; destroying it stops it at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/thread.h"
#include "vesk/config/config.h"
#include "vesk/folder/hash_cache.h"
#include "vesk/folder/synchronization.h"
#include "vesk/platform/walk.h"
#include "vesk/stats_refresh/refresh.h"
#include "vesk/store/connection.h"

namespace vesk {

struct ListedObject;

class Checker {
 public:
  Checker(int number, std::string configpath, Connection connection, Folder folder, Config config);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Registers the stop signal in CheckerStopChannels, sets the folder's statistics identity,
  // starts DumpStats and the passes (the first at once).
  void Start();
  // Waits until the checker has left.
  void Join();

  // One pass over the folder; returns early when `stop` is requested. Used by the pass loop,
  // and directly by tests and the benchmark.
  void Pass(StopToken stop = {});

  // "Checker-%d (%s, interval: %s):"
  const std::string& Prefix() const { return prefix_; }
  // The folder's hash cache; nullptr when the configuration has none.
  const HashCache* Cache() const { return cache_.get(); }

  // Tests only: called with the path right before a verified file is confirmed afresh and
  // removed (set before Start or Pass).
  void SetBeforeRemoveForTest(std::function<void(const std::string&)> fn) { before_remove_ = std::move(fn); }

 private:
  struct Compared;
  void Run(StopToken stop);
  // The pass when objects are named by the paths below the folder: the walk and the listing
  // merged in name order.
  void PassInOrder(StopToken stop);
  // The pass when objects are named by the files' base names.
  void PassByBaseName(StopToken stop);
  void Leave();
  std::vector<std::string> LocalFiles();
  // `name_at`: where the file's own name starts in `path` (0: unknown).
  Compared Compare(const std::string& path, const ListedObject& entry, const std::string& name,
                   const std::string& listed_hash, size_t name_at = 0);
  // Reads the file's MD5 and notes in `c` whether the file kept the identity `c.seen` meanwhile;
  // records it in the hash cache.
  std::string HashFile(const std::string& path, Compared& c);
  // Archive mode: removes the local file of an object uploaded longer ago than the folder keeps
  // local files, once ConfirmRemoteCopy agrees; keeps it (with a line why, where there is one)
  // when the name is shared or removals are not allowed in this pass. A file whose object has
  // segments missing or different is kept and queued again.
  void RemoveArchivedFile(const std::string& path, const ListedObject& entry, const std::string& name,
                          const Compared& compared, bool name_shared, bool removal_allowed, StopToken stop);
  // What the last check before a removal read.
  struct Confirmed {
    std::string local_md5;  // the file's MD5 as just read (empty when not read)
    int64_t read_start = 0;
    bool segments_faulty = false;  // the object's segments are missing or differ
  };
  // The archive deletion's last word, right before a local file is removed: the file must be
  // unchanged since it was verified, and a fresh HEAD of its object must show the file's size
  // and MD5 (the Etag of a single object, the MD5 metadata of a large one) against a fresh MD5
  // of the file, and every segment of a large object must be there as its manifest lists it.
  // An error says why the file stays.
  [[nodiscard]] Error ConfirmRemoteCopy(const std::string& path, const std::string& name, const Compared& compared,
                                        Confirmed* confirmed);
  // Checks the segments of the large object `name` (VerifySegments): a corrupted error names
  // the missing or different ones; another error, that they could not be checked.
  [[nodiscard]] Error CheckSegments(const std::string& name);
  // False, with a line for the pass, when another folder section of the process uses this
  // folder's container (or a configuration file is not loaded yet): its uploads could replace
  // objects whose local files were removed.
  bool ArchiveRemovalAllowed() const;
  void Queue(const std::string& path, const std::string& name, StopToken stop);

  const int number_;
  const std::string configpath_;
  Connection connection_;
  const Folder folder_;
  const Config config_;
  const std::string prefix_;
  std::shared_ptr<StopSignal> stop_signal_ = std::make_shared<StopSignal>();
  DumpStop dump_stop_;
  std::function<void(const std::string&)> before_remove_;
  std::unique_ptr<HashCache> cache_;  // used by the passes only; none when the cache is off
  bool in_order_ = false;             // the pass compares its files in name order
  platform::FolderStat folder_stat_;  // used by the passes only
  Thread dump_;
  Thread thread_;
};

// Puts `list` into random order in place (the process-wide generator, reseeded from the clock).
void Shuffle(std::vector<std::string>& list);

}  // namespace vesk
