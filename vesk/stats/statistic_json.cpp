// The two forms in which a folder's record leaves the process besides the metrics endpoint:
// the compact JSON document of the statistics files and the debug dump.
#include <cmath>
#include <string_view>

#include "vesk/base/format.h"
#include "vesk/base/json_text.h"
#include "vesk/base/logging.h"
#include "vesk/stats/statistic.h"

namespace vesk {
namespace {

// Writes one object member at a time; Open/Close nest sub-objects.
class JsonWriter {
 public:
  void Open(const char* key = nullptr) {
    Key(key);
    out_.push_back('{');
    first_ = true;
  }
  void Close() {
    out_.push_back('}');
    first_ = false;
  }
  void Str(const char* key, std::string_view v) {
    Key(key);
    AppendJsonString(out_, v);
  }
  void Int(const char* key, int64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  void Uint(const char* key, uint64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  void Num(const char* key, double v) {
    Key(key);
    out_ += ShortestDouble(v);
  }
  std::string Take() { return std::move(out_); }

 private:
  void Key(const char* key) {
    if (!key) return;
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendJsonString(out_, key);
    out_.push_back(':');
  }
  std::string out_;
  bool first_ = true;
};

}  // namespace

StatisticSnapshot Statistic::Snapshot() const {
  StatisticSnapshot s;
  {
    std::lock_guard<std::mutex> lock(id_mu_);
    s.Folder = folder_;
    s.Container = container_;
    s.Identified = identified_;
  }
  s.Workers = Workers.load();
  s.LocalFiles = LocalFiles.load();
  s.RemoteObjects = RemoteObjects.load();
  s.Triggers.User = Triggers.User.load();
  s.Triggers.Checker = Triggers.Checker.load();
  s.InQueue = InQueue.load();
  s.InProgress.SLO = InProgress.SLO.load();
  s.InProgress.Single = InProgress.Single.load();
  s.InProgress.MD5calc = InProgress.MD5calc.load();
  s.Uploads.Successes = Uploads.Successes.load();
  s.Uploads.Failures = Uploads.Failures.load();
  s.Uploads.Disregard = Uploads.Disregard.load();
  s.Transmission.TotalBytes = Transmission.TotalBytes.load();
  s.Transmission.TotalRequests = Transmission.TotalRequests.load();
  s.Transmission.TotalSeconds = Transmission.TotalSeconds.load();
  s.DeduperCalc.RunBuffers = DeduperCalc.RunBuffers.load();
  s.DeduperCalc.RunChunks = DeduperCalc.RunChunks.load();
  s.DeduperCalc.RunBytes = DeduperCalc.RunBytes.load();
  s.DeduperCalc.RunSeconds = DeduperCalc.RunSeconds.load();
  s.DedupUploads.TotalManifests = DedupUploads.TotalManifests.load();
  s.DedupUploads.TotalSegments = DedupUploads.TotalSegments.load();
  s.DedupUploads.TotalBytes = DedupUploads.TotalBytes.load();
  s.DedupUploads.TotalSeconds = DedupUploads.TotalSeconds.load();
  s.DedupUploads.UploadedManifests = DedupUploads.UploadedManifests.load();
  s.DedupUploads.UploadedSegments = DedupUploads.UploadedSegments.load();
  s.DedupUploads.UploadedBytes = DedupUploads.UploadedBytes.load();
  s.DedupUploads.OrigTotalBytes = DedupUploads.OrigTotalBytes.load();
  s.DedupUploads.OrigTotalSegments = DedupUploads.OrigTotalSegments.load();
  s.DedupUploads.DuplicatedSegments = DedupUploads.DuplicatedSegments.load();
  s.HTTPRequests.GET = HTTPRequests.GET.load();
  s.HTTPRequests.PUT = HTTPRequests.PUT.load();
  s.HTTPRequests.POST = HTTPRequests.POST.load();
  s.HTTPRequests.HEAD = HTTPRequests.HEAD.load();
  return s;
}

std::string StatisticSnapshot::Json() const {
  if (!std::isfinite(DeduperCalc.RunSeconds)) {
    VLOG_DEBUG("%s", Format("json: unsupported value: %s", ShortestDouble(DeduperCalc.RunSeconds)));
    return {};
  }
  JsonWriter w;
  w.Open();
  w.Str("folder", Folder);
  w.Str("container", Container);
  w.Int("workers", Workers);
  w.Int("local", LocalFiles);
  w.Int("remote", RemoteObjects);
  w.Open("triggers");
  w.Int("user", Triggers.User);
  w.Int("vesk", Triggers.Checker);
  w.Close();
  w.Int("inqueue", InQueue);
  w.Open("inprogress");
  w.Int("slo", InProgress.SLO);
  w.Int("single", InProgress.Single);
  w.Int("md5calc", InProgress.MD5calc);
  w.Close();
  w.Open("uploads");
  w.Int("successes", Uploads.Successes);
  w.Int("failures", Uploads.Failures);
  w.Int("disregard", Uploads.Disregard);
  w.Close();
  w.Open("transmission");
  w.Uint("total_bytes", Transmission.TotalBytes);
  w.Uint("total_requests", Transmission.TotalRequests);
  w.Uint("total_seconds", Transmission.TotalSeconds);
  w.Close();
  w.Open("dedupercalc");
  w.Uint("total_buffers", DeduperCalc.RunBuffers);
  w.Uint("total_chunks", DeduperCalc.RunChunks);
  w.Uint("total_bytes", DeduperCalc.RunBytes);
  w.Num("total_seconds", DeduperCalc.RunSeconds);
  w.Close();
  w.Open("dedupuploads");
  w.Uint("total_manifests", DedupUploads.TotalManifests);
  w.Uint("total_segments", DedupUploads.TotalSegments);
  w.Uint("total_bytes", DedupUploads.TotalBytes);
  w.Uint("total_seconds", DedupUploads.TotalSeconds);
  w.Uint("uploaded_manifests", DedupUploads.UploadedManifests);
  w.Uint("uploaded_segments", DedupUploads.UploadedSegments);
  w.Uint("uploaded_bytes", DedupUploads.UploadedBytes);
  w.Uint("original_total_bytes", DedupUploads.OrigTotalBytes);
  w.Uint("original_total_segments", DedupUploads.OrigTotalSegments);
  w.Uint("duplicated_segments", DedupUploads.DuplicatedSegments);
  w.Close();
  w.Open("requests");
  w.Uint("GET", HTTPRequests.GET);
  w.Uint("PUT", HTTPRequests.PUT);
  w.Uint("POST", HTTPRequests.POST);
  w.Uint("HEAD", HTTPRequests.HEAD);
  w.Close();
  w.Close();
  return w.Take();
}

void StatisticSnapshot::Dump() const {
  if (!log::DebugEnabled()) return;
  VLOG_DEBUG("%16s: %s", "Folder", Folder);
  VLOG_DEBUG("%16s: %s", "Container", Container);
  VLOG_DEBUG("%16s: %12d files", "Local", LocalFiles);
  VLOG_DEBUG("%16s: %12d objects\n", "Remote", RemoteObjects);
  VLOG_DEBUG("%16s: %12d by User,   %12d by Vesk\n", "Trigger jobs", Triggers.User, Triggers.Checker);
  VLOG_DEBUG("%16s: %12d objects\n", "Jobs in queue", InQueue);
  VLOG_DEBUG("%16s: %12d SLOs,      %12d objects,  %12d MD5 calculation\n", "Jobs in progress", InProgress.SLO,
             InProgress.Single, InProgress.MD5calc);
  VLOG_DEBUG("%16s: %12d successes, %12d failures, %12d disregard\n", "Jobs uploaded", Uploads.Successes,
             Uploads.Failures, Uploads.Disregard);
  VLOG_DEBUG("%16s: %12d bytes, %12d requests, %12d seconds\n", "Transmission", Transmission.TotalBytes,
             Transmission.TotalRequests, Transmission.TotalSeconds);
  // The chunking figures carry the transmission label too.
  VLOG_DEBUG("%16s: %12d buffers, %12d chunks, %12d bytes, %12.0f seconds\n", "Transmission", DeduperCalc.RunBuffers,
             DeduperCalc.RunChunks, DeduperCalc.RunBytes, DeduperCalc.RunSeconds);
  VLOG_DEBUG("%16s: %v/%v manifests, %v/%v segments, %v duplicated, %v/%v bytes,  %v seconds \n", "Dedup uploaded",
             DedupUploads.UploadedManifests, DedupUploads.TotalManifests, DedupUploads.UploadedSegments,
             DedupUploads.TotalSegments, DedupUploads.DuplicatedSegments, DedupUploads.UploadedBytes,
             DedupUploads.TotalBytes, DedupUploads.TotalSeconds);
  VLOG_DEBUG("%16s: %v original total segments, %v original total bytes\n", "Dedup uploaded",
             DedupUploads.OrigTotalSegments, DedupUploads.OrigTotalBytes);
  VLOG_DEBUG("%16s: %v GET, %v PUT, %v POST, %v HEAD\n", "Requests", HTTPRequests.GET, HTTPRequests.PUT,
             HTTPRequests.POST, HTTPRequests.HEAD);
}

std::string Statistic::Json() const { return Snapshot().Json(); }

void Statistic::Dump() const { Snapshot().Dump(); }

}  // namespace vesk
