// The upload pool of one configuration file: a hand-over queue of UploadObject and a fixed
// number of worker threads that upload one job at a time. The pool is created by Uploader,
// registered in UploadQueues and owns its workers; producers (the watcher's settling task and
// the checker) call QueueUpload from their own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/thread.h"
#include "vesk/config/config.h"
#include "vesk/folder/handover.h"
#include "vesk/store/connection.h"
#include "vesk/store/swift_object.h"

namespace vesk {

// One queue item: the job and the connection the worker uploads it through.
struct UploadObject {
  std::shared_ptr<SwiftObject> object;
  Connection client;
};

using UploadQueue = HandoverQueue<UploadObject>;

class UploadPool {
 public:
  // Starts `concurrency` workers numbered from 1 (none when 0 or less). When the system refuses
  // a thread, the error is logged and the workers started so far make up the pool.
  UploadPool(std::string configpath, int64_t concurrency);
  // Stops the workers: waits for the jobs in hand to end.
  ~UploadPool();
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  UploadQueue& Queue() { return queue_; }
  int Workers() const { return static_cast<int>(workers_.size()); }
  // Waits until no worker holds a job; false when `stop` was requested first.
  bool WaitIdle(StopToken stop) { return queue_.WaitIdle(stop); }

 private:
  const std::string configpath_;
  UploadQueue queue_;
  std::vector<Thread> workers_;
};

// Creates the configuration file's pool and registers it in UploadQueues (replacing an
// earlier one). Workers take no connection: every item carries its own.
void Uploader(const std::string& configpath, int64_t concurrency);

// "Worker-%d (%s):"
std::string WorkerName(int number, const std::string& configpath);

// The worker loop: takes items until `stop` is requested.
void Worker(int number, const std::string& configpath, UploadQueue& queue, StopToken stop);

// One item of a worker: the in-flight claim, the upload, the counters and log lines.
void UploadJob(const std::string& name, const std::string& configpath, const UploadObject& item);

// The object name of the file `path` of the folder at `fullpath`: the relative path with
// forward slashes when `preserve_path`, else the base name. Empty when `path` lies outside.
std::string ObjectName(const std::string& fullpath, const std::string& path, bool preserve_path);

enum class Trigger { User, Checker };

// Producer side: builds the job for `path` as `objectname`, counts it in the folder's InQueue,
// hands it to the configuration file's queue (waiting until a worker takes it), then counts
// the trigger. False when no queue is registered or `stop` was requested first.
bool QueueUpload(const std::string& configpath, const Connection& connection, const Folder& folder,
                 const Config& config, const std::string& objectname, const std::string& path, Trigger trigger,
                 StopToken stop);

}  // namespace vesk
