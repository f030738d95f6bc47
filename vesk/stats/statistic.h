// Per-folder statistics record: counters of what the agent did for one watched folder since
// the process started. Every counter is an atomic changed by one indivisible operation, so
// any thread may change or read it without a lock; a read of several counters is not a
// consistent snapshot. The identity fields (Folder, Container) are written once by the
// folder's checker before other readers look at them, under the record's own small lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "vesk/stats/statistic_fields.h"

namespace vesk {

// The counters' atomic groups, one per nested object of the JSON document.
#define VESK_ATOMIC_COUNTER(G, Member, type, ...) std::atomic<type> Member{0};
struct TriggerType {
  VESK_TRIGGER_COUNTERS(VESK_ATOMIC_COUNTER, _)
};
struct ObjectType {
  VESK_INPROGRESS_COUNTERS(VESK_ATOMIC_COUNTER, _)
};
struct UploadType {
  VESK_UPLOAD_COUNTERS(VESK_ATOMIC_COUNTER, _)
};
struct TransmissionType {
  VESK_TRANSMISSION_COUNTERS(VESK_ATOMIC_COUNTER, _)
};
struct DeduperCalcType {
  VESK_DEDUPERCALC_COUNTERS(VESK_ATOMIC_COUNTER, _)
};
struct DedupUploadType {
  VESK_DEDUPUPLOAD_COUNTERS(VESK_ATOMIC_COUNTER, _)
};
struct HTTPRequestType {
  VESK_HTTPREQUEST_COUNTERS(VESK_ATOMIC_COUNTER, _)
};
#define VESK_ATOMIC_GROUP(Member, GroupType, ...) GroupType Member;

// A plain copy of a Statistic taken counter by counter (for encoding and dumping). Plain data;
// each copy belongs to the thread that made it.
#define VESK_PLAIN_COUNTER(G, Member, type, ...) type Member = 0;
#define VESK_PLAIN_GROUP(Member, GroupType, json_key, ROWS) \
  struct {                                                  \
    ROWS(VESK_PLAIN_COUNTER, _)                             \
  } Member;
struct StatisticSnapshot {
  std::string Folder;
  std::string Container;
  bool Identified = false;  // SetIdentity was called (Folder and Container are the folder's)
  VESK_STATISTIC_FIELDS(VESK_PLAIN_COUNTER, VESK_PLAIN_GROUP)

  // Compact JSON (keys in field order, no spaces, no trailing line feed); empty when the
  // record cannot be encoded (a RunSeconds that is not a finite number), after logging why.
  std::string Json() const;
  // The thirteen debug lines.
  void Dump() const;
};
#undef VESK_PLAIN_GROUP
#undef VESK_PLAIN_COUNTER

class Statistic {
 public:
  // Identity fields, written once by the checker. A record is added before its checker
  // starts, so for a while it has none.
  void SetIdentity(const std::string& folder, const std::string& container, int64_t workers);
  std::string Folder() const;
  std::string Container() const;

  // Workers is written with the identity; the rest are the folder's counters.
  VESK_STATISTIC_FIELDS(VESK_ATOMIC_COUNTER, VESK_ATOMIC_GROUP)

  // Subtracts 1 from InQueue unless it is already 0 or below (one atomic step).
  void DecrementInQueue();

  // A copy read counter by counter (not a consistent snapshot across counters).
  StatisticSnapshot Snapshot() const;

  // Compact JSON of the record (keys in field order, no spaces, no trailing line feed).
  std::string Json() const;
  // Thirteen debug lines describing the record.
  void Dump() const;

 private:
  mutable std::mutex id_mu_;  // guards folder_, container_ and identified_
  std::string folder_;
  std::string container_;
  bool identified_ = false;
};
#undef VESK_ATOMIC_GROUP
#undef VESK_ATOMIC_COUNTER

// The statistics of one configuration file: folder Fullpath -> record.
class Directory {
 public:
  // Adds (or returns the existing) record for `fullpath`.
  std::shared_ptr<Statistic> Add(const std::string& fullpath);
  std::shared_ptr<Statistic> Find(const std::string& fullpath) const;
  // Calls `fn` for every record, under the directory's shared lock.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    std::shared_lock lock(mu_);
    for (auto& [path, stat] : dir_) fn(path, stat);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Statistic>> dir_;
};

// Process-wide registry: configuration file path -> Directory. Safe for concurrent use.
class StatsRegistry {
 public:
  static StatsRegistry& Instance();
  // Creates an empty Directory under `configpath` (replacing any earlier one) and returns it.
  std::shared_ptr<Directory> Create(const std::string& configpath);
  std::shared_ptr<Directory> Get(const std::string& configpath) const;
  // The folder's record, or nullptr when the configuration or the folder is unknown.
  std::shared_ptr<Statistic> Find(const std::string& configpath, const std::string& fullpath) const;
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    std::shared_lock lock(mu_);
    for (auto& [path, dir] : by_config_) fn(path, *dir);
  }
  // Tests only.
  void ClearForTest();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Directory>> by_config_;
};

// Shorthand for StatsRegistry::Instance().Find(configpath, fullpath).
std::shared_ptr<Statistic> FindStatistic(const std::string& configpath, const std::string& fullpath);

}  // namespace vesk
