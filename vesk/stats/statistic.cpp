/*
 * Keeps the per-folder records and finds them by configuration path, then folder path. Map locks
 * cover only lookup and insertion here; callers get shared pointers and change the atomic counters
 * without those locks.
 */
#include "vesk/stats/statistic.h"

namespace vesk {

void Statistic::SetIdentity(const std::string& folder, const std::string& container, int64_t workers) {
  std::lock_guard<std::mutex> lock(id_mu_);
  folder_ = folder;
  container_ = container;
  identified_ = true;
  Workers.store(workers);
}

std::string Statistic::Folder() const {
  std::lock_guard<std::mutex> lock(id_mu_);
  return folder_;
}

std::string Statistic::Container() const {
  std::lock_guard<std::mutex> lock(id_mu_);
  return container_;
}

void Statistic::DecrementInQueue() {
  int64_t cur = InQueue.load();
  // A failed exchange reloads cur, so the test for a positive value runs again. If two threads see
  // 1, one stores 0 and the other then stops.
  while (cur > 0 && !InQueue.compare_exchange_weak(cur, cur - 1)) {
  }
}

std::shared_ptr<Statistic> Directory::Add(const std::string& fullpath) {
  // The lock is exclusive even for an existing path, since operator[] may insert.
  std::unique_lock lock(mu_);
  auto& slot = dir_[fullpath];
  if (!slot) slot = std::make_shared<Statistic>();
  return slot;
}

std::shared_ptr<Statistic> Directory::Find(const std::string& fullpath) const {
  std::shared_lock lock(mu_);
  auto it = dir_.find(fullpath);
  return it == dir_.end() ? nullptr : it->second;
}

StatsRegistry& StatsRegistry::Instance() {
  static StatsRegistry registry;
  return registry;
}

std::shared_ptr<Directory> StatsRegistry::Create(const std::string& configpath) {
  auto dir = std::make_shared<Directory>();
  std::unique_lock lock(mu_);
  // A replaced Directory lives on while someone still holds its pointer, but lookups no longer
  // reach it.
  by_config_[configpath] = dir;
  return dir;
}

std::shared_ptr<Directory> StatsRegistry::Get(const std::string& configpath) const {
  std::shared_lock lock(mu_);
  auto it = by_config_.find(configpath);
  return it == by_config_.end() ? nullptr : it->second;
}

std::shared_ptr<Statistic> StatsRegistry::Find(const std::string& configpath, const std::string& fullpath) const {
  // Get releases the registry lock before the directory's is taken; the shared pointer keeps the
  // directory alive in between.
  auto dir = Get(configpath);
  return dir ? dir->Find(fullpath) : nullptr;
}

void StatsRegistry::ClearForTest() {
  std::unique_lock lock(mu_);
  by_config_.clear();
}

std::shared_ptr<Statistic> FindStatistic(const std::string& configpath, const std::string& fullpath) {
  return StatsRegistry::Instance().Find(configpath, fullpath);
}

}  // namespace vesk
