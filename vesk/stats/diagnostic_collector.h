// The agent's collector for the metrics endpoint: nine gauge families that, at every scrape,
// take the current counters of every folder record of every configuration file. Scrapes may
// run on several threads at once and while drivers add records; the gauges are atomics in
// vectors with their own locks, and the statistics registry is walked under its shared locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/stats/metrics.h"
#include "vesk/stats/statistic.h"

namespace vesk {

class DiagnosticCollector : public metrics::Collector {
 public:
  // `stats` must outlive the collector; the process-wide registry by default.
  explicit DiagnosticCollector(const std::string& uuid, const StatsRegistry& stats = StatsRegistry::Instance());

  // The nine families, in field order.
  void Describe(std::vector<metrics::Desc>& out) const override;
  // Runs collect(), then hands out every gauge of the nine families; hands out nothing (after
  // logging "Failed collecting Diagnostic metrics: %v") when collect() fails.
  void Collect(std::vector<metrics::Family>& out) override;
  // Copies every folder's counters into the gauges (32 per folder).
  [[nodiscard]] Error collect();

  metrics::GaugeVec Settings;
  metrics::GaugeVec Objects;
  metrics::GaugeVec Triggers;
  metrics::GaugeVec Proccessing;
  metrics::GaugeVec Uploads;
  metrics::GaugeVec Transmission;
  metrics::GaugeVec DeduperCalc;
  metrics::GaugeVec DedupUploads;
  metrics::GaugeVec HTTPRequests;

 private:
  const StatsRegistry& stats_;
  std::vector<metrics::GaugeVec*> families() const;
};

// Builds the collector for the instance identifier `uuid`.
std::shared_ptr<DiagnosticCollector> NewDiagnosticCollector(const std::string& uuid);

}  // namespace vesk
