/*
 * Keeps the process-wide tables through which the folder service's threads find each other's
 * connections, pools, claims and stop signals. Instance supplies one map and one lock per map
 * type; methods that change a map hold its lock exclusively, those that read it share it. Lookups
 * return copies or shared pointers, so a result stays usable after the lock is gone. An upload
 * calls Claim before it starts and Release when it ends, and the entry in between is what turns a
 * second upload of the same object away.
 */
#include "vesk/folder/registry.h"

#include <mutex>
#include <shared_mutex>

#include "vesk/folder/upload.h"

namespace vesk {
namespace {

// Each registry is one map behind one lock, allocated once and never destroyed: routines may
// still use them while the process exits.
template <typename Map>
struct Guarded {
  // Not recursive: a ForEach callback runs with this lock held, so calling the same registry from
  // it can deadlock.
  std::shared_mutex mu;
  Map map;
};

// The map type alone selects the instance, so two registries with the same map type would share
// their entries and their lock. A new registry needs a type of its own. The static's
// initialization is thread-safe, so the first calls may race.
template <typename Map>
Guarded<Map>& Instance() {
  static auto* g = new Guarded<Map>();
  return *g;
}

using ConnectionMap = std::map<std::string, Connection>;
using PoolMap = std::map<std::string, std::shared_ptr<UploadPool>>;
using InFlightMap = std::map<std::string, std::map<std::string, bool>>;
using StopMap = std::map<std::pair<std::string, int>, std::shared_ptr<StopSignal>>;
// Both members sit behind one lock, so that Others compares the expected files with the
// registrations of the same moment.
struct UsesMap {
  std::vector<std::string> expected;
  std::map<std::string, std::vector<ContainerUsers::Use>> registered;  // by configuration file
};

}  // namespace

void ConnectionsByConfig::Store(const std::string& configpath, const Connection& connection) {
  auto& g = Instance<ConnectionMap>();
  std::unique_lock lock(g.mu);
  g.map[configpath] = connection;
}

std::optional<Connection> ConnectionsByConfig::Get(const std::string& configpath) {
  auto& g = Instance<ConnectionMap>();
  std::shared_lock lock(g.mu);
  auto it = g.map.find(configpath);
  if (it == g.map.end()) return std::nullopt;
  return it->second;
}

void UploadQueues::Store(const std::string& configpath, std::shared_ptr<UploadPool> pool) {
  auto& g = Instance<PoolMap>();
  // Declared outside the locked block so that it outlives the lock. If this is the last reference,
  // the pool's destructor joins its workers, which can last as long as a running upload, and
  // lookups must not wait for that.
  std::shared_ptr<UploadPool> old;
  {
    std::unique_lock lock(g.mu);
    old = std::exchange(g.map[configpath], std::move(pool));
  }
  // `old` stops its workers here, outside the lock.
}

std::shared_ptr<UploadPool> UploadQueues::Get(const std::string& configpath) {
  auto& g = Instance<PoolMap>();
  std::shared_lock lock(g.mu);
  auto it = g.map.find(configpath);
  return it == g.map.end() ? nullptr : it->second;
}

void UploadQueues::ForEach(const std::function<void(const std::string&, const std::shared_ptr<UploadPool>&)>& fn) {
  auto& g = Instance<PoolMap>();
  std::shared_lock lock(g.mu);
  for (const auto& [path, pool] : g.map) fn(path, pool);
}

// For example, "/data", "photos" and "a/b.txt" give "/data:photos/a/b.txt".
std::string InFlightUploads::Key(const std::string& parentfolder, const std::string& container,
                                 const std::string& objectname) {
  return parentfolder + ":" + container + "/" + objectname;
}

bool InFlightUploads::Claim(const std::string& configpath, const std::string& key) {
  auto& g = Instance<InFlightMap>();
  std::unique_lock lock(g.mu);
  // Indexing creates a missing entry as false, so a first claim succeeds. The test and the change
  // happen under one exclusive lock; with a shared lock or two steps, two workers could both win
  // the same key.
  bool& uploading = g.map[configpath][key];
  if (uploading) return false;
  uploading = true;
  return true;
}

void InFlightUploads::Release(const std::string& configpath, const std::string& key) {
  auto& g = Instance<InFlightMap>();
  std::unique_lock lock(g.mu);
  // Nothing checks who holds the claim, so only the caller whose Claim returned true may release
  // it. A key never claimed would gain an entry here.
  g.map[configpath][key] = false;
}

// "First" means lowest in key order, not longest running; finished uploads stay in the map as
// false and are passed over.
std::optional<std::string> InFlightUploads::FirstUploading(const std::string& configpath) {
  auto& g = Instance<InFlightMap>();
  std::shared_lock lock(g.mu);
  auto it = g.map.find(configpath);
  if (it == g.map.end()) return std::nullopt;
  for (const auto& [key, uploading] : it->second)
    if (uploading) return key;
  return std::nullopt;
}

// Three answers are possible: nullopt for a key without an entry, true while it is uploading,
// false once it was released.
std::optional<bool> InFlightUploads::Get(const std::string& configpath, const std::string& key) {
  auto& g = Instance<InFlightMap>();
  std::shared_lock lock(g.mu);
  auto it = g.map.find(configpath);
  if (it == g.map.end()) return std::nullopt;
  auto k = it->second.find(key);
  if (k == it->second.end()) return std::nullopt;
  return k->second;
}

void InFlightUploads::ForEach(const std::string& configpath, const std::function<void(const std::string&, bool)>& fn) {
  auto& g = Instance<InFlightMap>();
  std::shared_lock lock(g.mu);
  auto it = g.map.find(configpath);
  if (it == g.map.end()) return;
  for (const auto& [key, uploading] : it->second) fn(key, uploading);
}

void InFlightUploads::ClearForTest(const std::string& configpath) {
  auto& g = Instance<InFlightMap>();
  std::unique_lock lock(g.mu);
  g.map.erase(configpath);
}

void CheckerStopChannels::Register(const std::string& configpath, int index, std::shared_ptr<StopSignal> signal) {
  auto& g = Instance<StopMap>();
  std::unique_lock lock(g.mu);
  // A second registration for the same file and index replaces the signal, and Close then reaches
  // only the new one.
  g.map[{configpath, index}] = std::move(signal);
}

std::shared_ptr<StopSignal> CheckerStopChannels::Find(const std::string& configpath, int index) {
  auto& g = Instance<StopMap>();
  std::shared_lock lock(g.mu);
  auto it = g.map.find({configpath, index});
  return it == g.map.end() ? nullptr : it->second;
}

// Find has released the registry lock before the signal is closed, and the shared pointer keeps
// the signal alive meanwhile. Closing a signal that is already closed also returns true.
bool CheckerStopChannels::Close(const std::string& configpath, int index) {
  auto signal = Find(configpath, index);
  if (!signal) return false;
  signal->Close();
  return true;
}

void CheckerStopChannels::ForEach(
    const std::function<void(const std::string&, int, const std::shared_ptr<StopSignal>&)>& fn) {
  auto& g = Instance<StopMap>();
  std::shared_lock lock(g.mu);
  for (const auto& [key, signal] : g.map) fn(key.first, key.second, signal);
}

void ContainerUsers::Expect(const std::vector<std::string>& configpaths) {
  auto& g = Instance<UsesMap>();
  std::unique_lock lock(g.mu);
  g.map.expected = configpaths;
}

// The list is built before locking, so the exclusive section is only a move. An empty folder list
// still creates an entry, which is what takes a file that failed to load off the pending list.
void ContainerUsers::Register(const std::string& configpath, const std::vector<Folder>& folders) {
  std::vector<Use> uses;
  for (const Folder& f : folders) uses.push_back(Use{configpath, f.Name, f.Container});
  auto& g = Instance<UsesMap>();
  std::unique_lock lock(g.mu);
  g.map.registered[configpath] = std::move(uses);
}

// A container is known to be unshared only when both lists come back empty. If "a.conf" and
// "b.conf" are expected and only "a.conf" has registered, pending holds "b.conf", whatever others
// says. The asking section itself is left out, but a section of the same name in another
// configuration file counts.
ContainerUsers::Users ContainerUsers::Others(const std::string& configpath, const std::string& section,
                                             const std::string& container) {
  Users users;
  auto& g = Instance<UsesMap>();
  std::shared_lock lock(g.mu);
  for (const auto& path : g.map.expected)
    if (!g.map.registered.count(path)) users.pending.push_back(path);
  for (const auto& [path, uses] : g.map.registered) {
    for (const Use& u : uses) {
      if (u.container != container) continue;
      if (u.configpath == configpath && u.section == section) continue;
      users.others.push_back(u);
    }
  }
  return users;
}

void ContainerUsers::ResetForTest() {
  auto& g = Instance<UsesMap>();
  std::unique_lock lock(g.mu);
  g.map = UsesMap{};
}

}  // namespace vesk
