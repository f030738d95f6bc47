// Process-wide registries of the folder service, keyed by configuration file path: the
// authenticated connection, the upload pool (with its queue), the in-flight uploads and the
// checkers' stop signals. Every registry is safe for concurrent insertion, lookup and walks
// from any thread. Entries live until the process ends (tests may replace them).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/config/config.h"
#include "vesk/folder/synchronization.h"
#include "vesk/store/connection.h"

namespace vesk {

class ConnectionsByConfig {
 public:
  static void Store(const std::string& configpath, const Connection& connection);
  // A copy of the stored connection.
  static std::optional<Connection> Get(const std::string& configpath);
};

class UploadPool;

// The upload pool of each configuration file; the pool owns the file's queue and workers.
class UploadQueues {
 public:
  // Registers `pool` under `configpath`, replacing (and so stopping) any earlier pool.
  static void Store(const std::string& configpath, std::shared_ptr<UploadPool> pool);
  static std::shared_ptr<UploadPool> Get(const std::string& configpath);
  // Calls `fn(configpath, pool)` for every entry under the registry's lock; `fn` must not
  // use this registry.
  static void ForEach(const std::function<void(const std::string&, const std::shared_ptr<UploadPool>&)>& fn);
};

// Object keys of the uploads of each configuration file and whether each is being uploaded.
// One process-wide reader-writer lock guards all of it: workers claim and release under the
// exclusive lock, readers use the shared lock.
class InFlightUploads {
 public:
  // parentfolder + ":" + container + "/" + objectname.
  static std::string Key(const std::string& parentfolder, const std::string& container, const std::string& objectname);
  // Creates the configuration file's set when missing, then marks `key` uploading unless it
  // already is: one step under the exclusive lock. False when another upload holds the key.
  static bool Claim(const std::string& configpath, const std::string& key);
  // Marks `key` no longer uploading (the entry stays, with the value false).
  static void Release(const std::string& configpath, const std::string& key);
  // The first key of the configuration file that is being uploaded, if any.
  static std::optional<std::string> FirstUploading(const std::string& configpath);
  // The entry's value; nullopt when the key (or the configuration file) has none.
  static std::optional<bool> Get(const std::string& configpath, const std::string& key);
  // Calls `fn(key, uploading)` for the configuration file's entries under the shared lock.
  static void ForEach(const std::string& configpath, const std::function<void(const std::string&, bool)>& fn);
  static void ClearForTest(const std::string& configpath);
};

// The stop signal of each checker, by configuration file path and folder index.
class CheckerStopChannels {
 public:
  static void Register(const std::string& configpath, int index, std::shared_ptr<StopSignal> signal);
  static std::shared_ptr<StopSignal> Find(const std::string& configpath, int index);
  // Closes the registered signal; false when none is registered.
  static bool Close(const std::string& configpath, int index);
  static void ForEach(const std::function<void(const std::string&, int, const std::shared_ptr<StopSignal>&)>& fn);
};

// Which folder sections of the process put objects into which container. Archive deletions
// stay out of a container that two sections use: an upload of one could replace an object
// whose local file the other has already removed. Every configuration file of the process
// registers its sections once loaded; until all expected files have, nobody knows.
class ContainerUsers {
 public:
  struct Use {
    std::string configpath;
    std::string section;  // the folder section's name as written
    std::string container;
  };
  struct Users {
    std::vector<Use> others;           // other sections that use the container
    std::vector<std::string> pending;  // expected configuration files not registered yet
  };
  // The configuration files this process serves (set once, before any is started).
  static void Expect(const std::vector<std::string>& configpaths);
  // Records the folder sections of a loaded configuration file (none when it failed to load),
  // replacing an earlier registration of the same file.
  static void Register(const std::string& configpath, const std::vector<Folder>& folders);
  static Users Others(const std::string& configpath, const std::string& section, const std::string& container);
  static void ResetForTest();
};

}  // namespace vesk
