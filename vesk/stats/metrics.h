// A small metrics library: gauge vectors, collectors, a registry and the Prometheus text
// exposition format (version 0.0.4). It knows nothing of the agent's counters; the agent's
// collector (diagnostic_collector.h) copies them in at each scrape.
// Every type here may be used from any thread: a GaugeVec guards its label map with its own
// lock and each Gauge holds an atomic value; a Registry guards its collector list.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vesk/base/error.h"

namespace vesk::metrics {

// Content type of the text exposition format served on the metrics endpoint.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

enum class MetricType { Counter, Gauge };

// Describes one metric family: fully qualified name, help text, constant and variable labels.
struct Desc {
  std::string fq_name;
  std::string help;
  LabelPairs const_labels;
  std::vector<std::string> variable_labels;
};

struct Sample {
  LabelPairs labels;  // any order; the exposition sorts them by name
  double value = 0;
};

// What a collector hands out at a scrape: the samples of one family.
struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<Sample> samples;
};

// "namespace_subsystem_name", leaving out empty parts.
std::string BuildFQName(const std::string& ns, const std::string& subsystem, const std::string& name);

struct GaugeOpts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  LabelPairs ConstLabels;
};

// One gauge value; any thread may set or read it.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A gauge family: one Gauge per combination of variable label values, created on first use and
// kept for the life of the vector.
class GaugeVec {
 public:
  GaugeVec(GaugeOpts opts, std::vector<std::string> label_names);

  // The gauge for `values` (one value per variable label, in order); an error when the number
  // of values does not match the label names.
  [[nodiscard]] Result<Gauge*> GetMetricWithLabelValues(const std::vector<std::string>& values);
  // Shorthand: looks the gauge up and sets it.
  [[nodiscard]] Error Set(const std::vector<std::string>& values, double v);

  const Desc& Describe() const { return desc_; }
  // The family with every gauge it holds (none yet: no samples).
  Family Collect() const;

 private:
  Desc desc_;
  mutable std::mutex mu_;  // guards gauges_
  std::map<std::vector<std::string>, std::unique_ptr<Gauge>> gauges_;
};

// Something that describes its families once, at registration, and hands out samples at
// every scrape. Collect may run on several threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(std::vector<Desc>& out) const = 0;
  virtual void Collect(std::vector<Family>& out) = 0;
};

// The standard process figures: process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds, process_start_time_seconds.
class ProcessCollector : public Collector {
 public:
  void Describe(std::vector<Desc>& out) const override;
  void Collect(std::vector<Family>& out) override;
};

// A set of collectors that can be gathered into the text exposition.
class Registry {
 public:
  // Adds `c`; an error when one of its family names is registered already or is not a valid
  // metric name (the registry is left unchanged then).
  [[nodiscard]] Error Register(std::shared_ptr<Collector> c);
  // Families of every collector, merged by name, sorted by name; samples sorted by their label
  // values; families without samples left out.
  std::vector<Family> Gather() const;

 private:
  mutable std::mutex mu_;  // guards collectors_ and names_
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<std::string> names_;
};

// The process-wide registry; it holds a ProcessCollector from the start.
Registry& DefaultRegistry();

// The families in text exposition format 0.0.4 (HELP and TYPE lines, then samples).
std::string TextFormat(const std::vector<Family>& families);

// A sample value as the exposition writes it: shortest form that reads back, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

// Label value escaped for the exposition: backslash, double quote and line feed.
std::string EscapeLabelValue(const std::string& v);

}  // namespace vesk::metrics
