/*
 * Carries files from a folder's trigger to the object store. QueueUpload wraps a file and its
 * connection into an item and puts it on the queue of the configuration's pool; a Worker thread
 * takes it and UploadJob claims the object, sends it, counts the result and releases the claim.
 * Uploader has to run first for a configuration, since QueueUpload refuses files while no pool is
 * registered. Statistics are optional: without an entry for the folder the upload runs uncounted.
 */
#include "vesk/folder/upload.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "vesk/base/logging.h"
#include "vesk/base/thread.h"
#include "vesk/folder/registry.h"
#include "vesk/stats/statistic.h"

namespace vesk {

// The threads capture this and use the pool's queue and path, so the pool must stay at its address
// while they run. If 8 workers are wanted and the fifth is refused, 4 remain.
UploadPool::UploadPool(std::string configpath, int64_t concurrency) : configpath_(std::move(configpath)) {
  for (int64_t i = 1; i <= concurrency; ++i) {
    // The system may refuse a thread (limits, memory): the workers already running serve the
    // queue, and the process goes on.
    try {
      workers_.emplace_back([this, i](StopToken st) { Worker(static_cast<int>(i), configpath_, queue_, st); });
    } catch (const std::system_error& e) {
      VLOG_ERROR("Unable to start upload worker %d of %d for %s (%s): %d workers serve it", i, concurrency, configpath_,
                 e.what(), workers_.size());
      break;
    }
  }
}

UploadPool::~UploadPool() {
  // All workers are asked to stop before the first join, so they wind down side by side. The join
  // has to come before the members go, because workers use them; an upload in progress gets no
  // stop token and is waited for.
  for (auto& w : workers_) w.request_stop();
  queue_.Close();
  workers_.clear();  // joins
}

void Uploader(const std::string& configpath, int64_t concurrency) {
  if (concurrency <= 0)
    VLOG_ERROR("No upload worker for %s (concurrency: %d): files of this configuration are not uploaded", configpath,
               concurrency);
  UploadQueues::Store(configpath, std::make_shared<UploadPool>(configpath, concurrency));
}

std::string WorkerName(int number, const std::string& configpath) {
  return Format("Worker-%d (%s):", number, configpath);
}

void Worker(int number, const std::string& configpath, UploadQueue& queue, StopToken stop) {
  const std::string name = WorkerName(number, configpath);
  VLOG_DEBUG("%s is running", name);
  // Finished follows each item taken, including one that UploadJob disregarded.
  while (auto item = queue.Take(stop)) {
    UploadJob(name, configpath, *item);
    queue.Finished();
  }
}

void UploadJob(const std::string& name, const std::string& configpath, const UploadObject& item) {
  const SwiftObject& job = *item.object;
  auto stat = FindStatistic(configpath, job.parentfolder);
  // The item has left the queue whatever happens next, so this comes before the claim and its
  // early return.
  if (stat) stat->DecrementInQueue();

  const std::string key = InFlightUploads::Key(job.parentfolder, job.container, job.objectname);
  // The early return must not release the key: it belongs to the upload that is still running.
  if (!InFlightUploads::Claim(configpath, key)) {
    VLOG_INFO("%s ignore job (%v), it's uploading", name, job.filepath);
    if (stat) stat->Uploads.Disregard++;
    return;
  }

  using Clock = std::chrono::steady_clock;
  // A steady clock keeps changes of the system time out of the measured duration.
  auto start = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  VLOG_INFO("%s started job (%v)", name, job.filepath);
  if (stat) stat->HTTPRequests.PUT++;
  int64_t n = job.Put(item.client);
  double s = seconds();
  // Only -1 means failure; 0 bytes counts as a success.
  if (n == -1) {
    if (stat) stat->Uploads.Failures++;
    VLOG_INFO("%s finished job (%s, %d bytes) in %.2f seconds (failed)", name, job.filepath, n, s);
  } else {
    if (stat) stat->Uploads.Successes++;
    VLOG_INFO("%s finished job (%s, %d bytes) in %.2f seconds", name, job.filepath, n, s);
    if (stat) {
      stat->Transmission.TotalRequests++;
      stat->Transmission.TotalBytes += static_cast<uint64_t>(n);
      stat->Transmission.TotalSeconds += static_cast<uint64_t>(seconds());
    }
  }
  // Reached after success and failure alike, so that a failed object can be claimed again.
  InFlightUploads::Release(configpath, key);
}

// For the folder "/data" and the file "/data/a/b.txt" the name is "a/b.txt" with preserve_path and
// "b.txt" without; in the latter case files of equal name in different subfolders share one object
// name. The relative path is computed from the text alone, without touching the file system.
std::string ObjectName(const std::string& fullpath, const std::string& path, bool preserve_path) {
  namespace fs = std::filesystem;
  if (!preserve_path) return fs::path(path).filename().generic_string();
  fs::path rel = fs::path(path).lexically_relative(fs::path(fullpath));
  return rel.generic_string();
}

bool QueueUpload(const std::string& configpath, const Connection& connection, const Folder& folder,
                 const Config& config, const std::string& objectname, const std::string& path, Trigger trigger,
                 StopToken stop) {
  auto pool = UploadQueues::Get(configpath);
  if (!pool) {
    VLOG_ERROR("No upload queue for %s, %s is not uploaded", configpath, path);
    return false;
  }
  auto job = std::make_shared<SwiftObject>(newSwiftObject(configpath, folder, config.Segment_size, objectname, path,
                                                          std::make_shared<Headers>(), config.Run.DedupEnabled));
  // InQueue counts the item from before the hand-over, so the worker's decrement (right after
  // it took the item) always finds it.
  auto stat = FindStatistic(configpath, folder.Fullpath);
  if (stat) stat->InQueue++;
  // A refused item never reaches a worker, so its count is taken back here; the trigger is counted
  // only once the queue has accepted the item.
  if (!pool->Queue().Put(UploadObject{std::move(job), connection}, stop)) {
    if (stat) stat->DecrementInQueue();
    return false;
  }
  if (stat) {
    if (trigger == Trigger::User)
      stat->Triggers.User++;
    else
      stat->Triggers.Checker++;
  }
  return true;
}

}  // namespace vesk
