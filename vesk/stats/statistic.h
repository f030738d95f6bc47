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

namespace vesk {

struct TriggerType {
  std::atomic<int64_t> User{0};
  std::atomic<int64_t> Checker{0};  // JSON "vesk"
};

struct ObjectType {
  std::atomic<int64_t> SLO{0};
  std::atomic<int64_t> Single{0};
  std::atomic<int64_t> MD5calc{0};
};

struct UploadType {
  std::atomic<int64_t> Successes{0};
  std::atomic<int64_t> Failures{0};
  std::atomic<int64_t> Disregard{0};
};

struct TransmissionType {
  std::atomic<uint64_t> TotalBytes{0};
  std::atomic<uint64_t> TotalRequests{0};
  std::atomic<uint64_t> TotalSeconds{0};
};

struct DeduperCalcType {
  std::atomic<uint64_t> RunBuffers{0};
  std::atomic<uint64_t> RunChunks{0};
  std::atomic<uint64_t> RunBytes{0};
  std::atomic<double> RunSeconds{0};
};

struct DedupUploadType {
  std::atomic<uint64_t> TotalManifests{0};
  std::atomic<uint64_t> TotalSegments{0};
  std::atomic<uint64_t> TotalBytes{0};
  std::atomic<uint64_t> TotalSeconds{0};
  std::atomic<uint64_t> UploadedManifests{0};
  std::atomic<uint64_t> UploadedSegments{0};
  std::atomic<uint64_t> UploadedBytes{0};
  std::atomic<uint64_t> OrigTotalBytes{0};
  std::atomic<uint64_t> OrigTotalSegments{0};
  std::atomic<uint64_t> DuplicatedSegments{0};
};

struct HTTPRequestType {
  std::atomic<uint64_t> GET{0};
  std::atomic<uint64_t> PUT{0};
  std::atomic<uint64_t> POST{0};
  std::atomic<uint64_t> HEAD{0};
};

// A plain copy of a Statistic taken counter by counter (for encoding and dumping). Plain data;
// each copy belongs to the thread that made it.
struct StatisticSnapshot {
  std::string Folder;
  std::string Container;
  bool Identified = false;  // SetIdentity was called (Folder and Container are the folder's)
  int64_t Workers = 0;
  int64_t LocalFiles = 0;
  int64_t RemoteObjects = 0;
  struct {
    int64_t User = 0;
    int64_t Checker = 0;
  } Triggers;
  int64_t InQueue = 0;
  struct {
    int64_t SLO = 0;
    int64_t Single = 0;
    int64_t MD5calc = 0;
  } InProgress;
  struct {
    int64_t Successes = 0;
    int64_t Failures = 0;
    int64_t Disregard = 0;
  } Uploads;
  struct {
    uint64_t TotalBytes = 0;
    uint64_t TotalRequests = 0;
    uint64_t TotalSeconds = 0;
  } Transmission;
  struct {
    uint64_t RunBuffers = 0;
    uint64_t RunChunks = 0;
    uint64_t RunBytes = 0;
    double RunSeconds = 0;
  } DeduperCalc;
  struct {
    uint64_t TotalManifests = 0;
    uint64_t TotalSegments = 0;
    uint64_t TotalBytes = 0;
    uint64_t TotalSeconds = 0;
    uint64_t UploadedManifests = 0;
    uint64_t UploadedSegments = 0;
    uint64_t UploadedBytes = 0;
    uint64_t OrigTotalBytes = 0;
    uint64_t OrigTotalSegments = 0;
    uint64_t DuplicatedSegments = 0;
  } DedupUploads;
  struct {
    uint64_t GET = 0;
    uint64_t PUT = 0;
    uint64_t POST = 0;
    uint64_t HEAD = 0;
  } HTTPRequests;

  // Compact JSON (keys in field order, no spaces, no trailing line feed); empty when the
  // record cannot be encoded (a RunSeconds that is not a finite number), after logging why.
  std::string Json() const;
  // The thirteen debug lines.
  void Dump() const;
};

class Statistic {
 public:
  // Identity fields, written once by the checker. A record is added before its checker
  // starts, so for a while it has none.
  void SetIdentity(const std::string& folder, const std::string& container, int64_t workers);
  std::string Folder() const;
  std::string Container() const;
  std::atomic<int64_t> Workers{0};

  std::atomic<int64_t> LocalFiles{0};
  std::atomic<int64_t> RemoteObjects{0};
  TriggerType Triggers;
  std::atomic<int64_t> InQueue{0};
  ObjectType InProgress;
  UploadType Uploads;
  TransmissionType Transmission;
  DeduperCalcType DeduperCalc;
  DedupUploadType DedupUploads;
  HTTPRequestType HTTPRequests;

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
