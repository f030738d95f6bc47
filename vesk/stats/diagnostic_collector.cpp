/*
 * Copies the counters of each identified folder record into labelled gauges when the metrics
 * registry gathers, and then hands those gauges out. Collect runs collect first, which walks the
 * statistics registry, takes a snapshot of each record and sets one gauge for each exported field
 * row; only then are the families read. The instance identifier is a constant label on every
 * series, while the container is the first variable label.
 */
#include "vesk/stats/diagnostic_collector.h"

#include <type_traits>

#include "vesk/base/logging.h"

namespace vesk {
namespace {

// An empty tag type: set compares its argument's type with GaugeVec at compile time, so a row that
// passes this tag produces no call at all.
struct NotExportedFamily {};

// The first three parts are later joined with underscores: subsystem "folder" and name
// "transmission_total" become vesk_folder_transmission_total.
metrics::GaugeOpts Opts(const char* subsystem, const char* name, const char* help, const std::string& uuid) {
  return metrics::GaugeOpts{"vesk", subsystem, name, help, {{"uuid", uuid}}};
}

}  // namespace

// Label names are matched to values by position. collect passes the container first and then the
// row's own values, so reordering a list here mislabels series, and changing its length makes Set
// fail.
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
  // Describe is const but the shared list holds non-const pointers, hence the cast.
  auto* self = const_cast<DiagnosticCollector*>(this);
  return {&self->Settings,     &self->Objects,     &self->Triggers,     &self->Proccessing, &self->Uploads,
          &self->Transmission, &self->DeduperCalc, &self->DedupUploads, &self->HTTPRequests};
}

void DiagnosticCollector::Describe(std::vector<metrics::Desc>& out) const {
  for (auto* f : families()) out.push_back(f->Describe());
}

void DiagnosticCollector::Collect(std::vector<metrics::Family>& out) {
  if (Error err = collect(); !err.ok()) {
    VLOG_ERROR("Failed collecting Diagnostic metrics: %v", err);
    return;
  }
  for (auto* f : families()) out.push_back(f->Collect());
}

Error DiagnosticCollector::collect() {
  Error first;
  stats_.ForEach([&](const std::string&, const Directory& dir) {
    dir.ForEach([&](const std::string&, const std::shared_ptr<Statistic>& rec) {
      // All rows of a record are read from this one copy, not from counters that may move in
      // between.
      const StatisticSnapshot s = rec->Snapshot();
      // Series are told apart by container only, and a series once set stays: a record whose
      // checker has not yet named its container is left out until it has.
      if (!s.Identified) return;
      const std::string& c = s.Container;
      // A row whose family is NotExported has no gauge.
      const NotExportedFamily NotExported{};
      // A failing row does not stop the walk: later rows are still set, and the first error is the
      // one returned.
      auto set = [&](auto& family, std::vector<std::string> labels, double value) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(family)>, metrics::GaugeVec>) {
          Error e = family.Set(labels, value);
          if (!e.ok() && first.ok()) first = e;
        }
      };
// The row's trailing arguments become the label values after the container.
#define VESK_GAUGE(G, Member, type, json_key, family, ...) set(family, {c, __VA_ARGS__}, static_cast<double>(s.Member));
#define VESK_GAUGE_IN_GROUP(G, Member, type, json_key, family, ...) \
  set(family, {c, __VA_ARGS__}, static_cast<double>(s.G.Member));
#define VESK_GAUGE_GROUP(Member, GroupType, json_key, ROWS) ROWS(VESK_GAUGE_IN_GROUP, Member)
      VESK_STATISTIC_FIELDS(VESK_GAUGE, VESK_GAUGE_GROUP)
#undef VESK_GAUGE_GROUP
#undef VESK_GAUGE_IN_GROUP
#undef VESK_GAUGE
    });
  });
  return first;
}

std::shared_ptr<DiagnosticCollector> NewDiagnosticCollector(const std::string& uuid) {
  return std::make_shared<DiagnosticCollector>(uuid);
}

}  // namespace vesk
