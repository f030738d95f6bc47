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
  // The outermost object is opened without a key. The flag is set after Key has run, because Key
  // clears it for the enclosing object, while the new object's first member must come without a
  // comma.
  void Open(const char* key = nullptr) {
    Key(key);
    out_.push_back('{');
    first_ = true;
  }
  // The enclosing object now has at least this member, so the next key there needs a comma: a = 1,
  // then b holding c = 2, then d = 3 comes out as {"a":1,"b":{"c":2},"d":3}.
  void Close() {
    out_.push_back('}');
    first_ = false;
  }
  void Put(const char* key, std::string_view v) {
    Key(key);
    AppendJsonString(out_, v);
  }
  void Put(const char* key, int64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  void Put(const char* key, uint64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  void Put(const char* key, double v) {
    Key(key);
    out_ += ShortestDouble(v);
  }
  std::string Take() { return std::move(out_); }

 private:
  // Puts the comma before a member rather than after it, so Close has no trailing one to remove. A
  // null key writes nothing and leaves the flag alone.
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

// Copies the record so that formatting works on plain values. The mutex covers just the three
// identity fields; the counters are loaded one after another, so counts updated meanwhile may come
// from slightly different moments.
StatisticSnapshot Statistic::Snapshot() const {
  StatisticSnapshot s;
  {
    std::lock_guard<std::mutex> lock(id_mu_);
    s.Folder = folder_;
    s.Container = container_;
    s.Identified = identified_;
  }
#define VESK_COPY(G, Member, ...) s.Member = Member.load();
#define VESK_COPY_IN_GROUP(G, Member, ...) s.G.Member = G.Member.load();
#define VESK_COPY_GROUP(Member, GroupType, json_key, ROWS) ROWS(VESK_COPY_IN_GROUP, Member)
  // The field list drives the copy: a row added to it is copied here and written by Json without
  // further code, while Dump names its fields by hand and has to be extended separately.
  VESK_STATISTIC_FIELDS(VESK_COPY, VESK_COPY_GROUP)
#undef VESK_COPY_GROUP
#undef VESK_COPY_IN_GROUP
#undef VESK_COPY
  return s;
}

std::string StatisticSnapshot::Json() const {
  // JSON has no notation for infinity or NaN, so with such a value no document is built and the
  // caller gets an empty string.
  if (!std::isfinite(DeduperCalc.RunSeconds)) {
    VLOG_DEBUG("%s", Format("json: unsupported value: %s", ShortestDouble(DeduperCalc.RunSeconds)));
    return {};
  }
  JsonWriter w;
  w.Open();
  w.Put("folder", Folder);
  w.Put("container", Container);
#define VESK_PUT(G, Member, type, json_key, ...) w.Put(json_key, Member);
#define VESK_PUT_IN_GROUP(G, Member, type, json_key, ...) w.Put(json_key, G.Member);
// A group row becomes a nested object under its own key, with the group's rows expanded between
// Open and Close.
#define VESK_PUT_GROUP(Member, GroupType, json_key, ROWS) \
  w.Open(json_key);                                       \
  ROWS(VESK_PUT_IN_GROUP, Member)                         \
  w.Close();
  VESK_STATISTIC_FIELDS(VESK_PUT, VESK_PUT_GROUP)
#undef VESK_PUT_GROUP
#undef VESK_PUT_IN_GROUP
#undef VESK_PUT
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

// Works on a fresh copy, so the identity lock is already released while the text is built.
std::string Statistic::Json() const { return Snapshot().Json(); }

void Statistic::Dump() const { Snapshot().Dump(); }

}  // namespace vesk
