#include "vesk/stats/diagnostic_collector.h"

#include "vesk/base/logging.h"

namespace vesk {
namespace {

metrics::GaugeOpts Opts(const char* subsystem, const char* name, const char* help, const std::string& uuid) {
  return metrics::GaugeOpts{"vesk", subsystem, name, help, {{"uuid", uuid}}};
}

}  // namespace

DiagnosticCollector::DiagnosticCollector(const std::string& uuid, const StatsRegistry& stats)
    : Settings(Opts("diagnostic", "settings", "Global settings, partitioned by container and name", uuid),
               {"container", "name"}),
      Objects(Opts("diagnostic", "objects_total", "Number of objects, partitioned by location and type", uuid),
              {"container", "location", "type"}),
      Triggers(
          Opts("diagnostic", "triggers_total", "Number of uploads that triggered by who, partitioned by type", uuid),
          {"container", "type"}),
      Proccessing(Opts("diagnostic", "proccessing_total",
                       "Number of upload operations waiting to be processed, partitioned by type", uuid),
                  {"container", "type"}),
      Uploads(Opts("diagnostic", "uploads_total", "Number of upload results, partitioned by type", uuid),
              {"container", "type"}),
      Transmission(Opts("folder", "transmission_total", "Size, requests of transmission, partitioned by type", uuid),
                   {"container", "name"}),
      DeduperCalc(Opts("folder", "deduper_process_time", "Time, seconds for deduper run, partitioned by type", uuid),
                  {"container", "name"}),
      DedupUploads(Opts("folder", "dedup_uploads_total", "Number of uploaded dedup segments, manifests and size", uuid),
                   {"container", "name"}),
      HTTPRequests(Opts("diagnostic", "requests_total",
                        "Number of HTTP requests that Vesk send to a container and objects, partitioned by type", uuid),
                   {"container", "type"}),
      stats_(stats) {}

std::vector<metrics::GaugeVec*> DiagnosticCollector::families() const {
  auto* self = const_cast<DiagnosticCollector*>(this);
  return {&self->Settings,     &self->Objects,     &self->Triggers,     &self->Proccessing, &self->Uploads,
          &self->Transmission, &self->DeduperCalc, &self->DedupUploads, &self->HTTPRequests};
}

void DiagnosticCollector::Describe(std::vector<metrics::Desc>& out) const {
  for (auto* f : families()) out.push_back(f->Describe());
}

void DiagnosticCollector::Collect(std::vector<metrics::Family>& out) {
  if (Error err = collect()) {
    VLOG_ERROR("Failed collecting Diagnostic metrics: %v", err);
    return;
  }
  for (auto* f : families()) out.push_back(f->Collect());
}

Error DiagnosticCollector::collect() {
  Error first;
  stats_.ForEach([&](const std::string&, const Directory& dir) {
    dir.ForEach([&](const std::string&, const std::shared_ptr<Statistic>& rec) {
      const StatisticSnapshot s = rec->Snapshot();
      // Series are told apart by container only, and a series once set stays: a record whose
      // checker has not yet named its container is left out until it has.
      if (!s.Identified) return;
      const std::string& c = s.Container;
      auto set = [&](metrics::GaugeVec& v, std::vector<std::string> labels, double value) {
        Error e = v.Set(labels, value);
        if (e && !first) first = e;
      };
      auto d = [](auto v) { return static_cast<double>(v); };
      set(Settings, {c, "workers"}, d(s.Workers));
      set(Objects, {c, "local", "single"}, d(s.LocalFiles));
      set(Objects, {c, "remote", "single"}, d(s.RemoteObjects));
      set(Triggers, {c, "checker"}, d(s.Triggers.Checker));
      set(Triggers, {c, "user"}, d(s.Triggers.User));
      set(Proccessing, {c, "md5calc"}, d(s.InProgress.MD5calc));
      set(Proccessing, {c, "slo"}, d(s.InProgress.SLO));
      set(Proccessing, {c, "single"}, d(s.InProgress.Single));
      set(Proccessing, {c, "inqueue"}, d(s.InQueue));
      set(Uploads, {c, "disregard"}, d(s.Uploads.Disregard));
      set(Uploads, {c, "failures"}, d(s.Uploads.Failures));
      set(Uploads, {c, "successes"}, d(s.Uploads.Successes));
      set(Transmission, {c, "bytes"}, d(s.Transmission.TotalBytes));
      set(Transmission, {c, "requests"}, d(s.Transmission.TotalRequests));
      set(Transmission, {c, "seconds"}, d(s.Transmission.TotalSeconds));
      set(DeduperCalc, {c, "deduper_RunBuffers"}, d(s.DeduperCalc.RunBuffers));
      set(DeduperCalc, {c, "deduper_RunBytes"}, d(s.DeduperCalc.RunBytes));
      set(DeduperCalc, {c, "deduper_RunChunks"}, d(s.DeduperCalc.RunChunks));
      set(DeduperCalc, {c, "deduper_RunSeconds"}, s.DeduperCalc.RunSeconds);
      set(DedupUploads, {c, "uploaded_segments"}, d(s.DedupUploads.UploadedSegments));
      set(DedupUploads, {c, "uploaded_manifests"}, d(s.DedupUploads.UploadedManifests));
      set(DedupUploads, {c, "uploaded_bytes"}, d(s.DedupUploads.UploadedBytes));
      set(DedupUploads, {c, "total_segments"}, d(s.DedupUploads.TotalSegments));
      set(DedupUploads, {c, "total_manifests"}, d(s.DedupUploads.TotalManifests));
      set(DedupUploads, {c, "total_bytes"}, d(s.DedupUploads.TotalBytes));
      set(DedupUploads, {c, "original_total_bytes"}, d(s.DedupUploads.OrigTotalBytes));
      set(DedupUploads, {c, "original_total_segments"}, d(s.DedupUploads.OrigTotalSegments));
      set(DedupUploads, {c, "duplicated_segments"}, d(s.DedupUploads.DuplicatedSegments));
      set(HTTPRequests, {c, "get"}, d(s.HTTPRequests.GET));
      set(HTTPRequests, {c, "put"}, d(s.HTTPRequests.PUT));
      set(HTTPRequests, {c, "post"}, d(s.HTTPRequests.POST));
      set(HTTPRequests, {c, "head"}, d(s.HTTPRequests.HEAD));
    });
  });
  return first;
}

std::shared_ptr<DiagnosticCollector> NewDiagnosticCollector(const std::string& uuid) {
  return std::make_shared<DiagnosticCollector>(uuid);
}

}  // namespace vesk
