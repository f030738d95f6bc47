/*
 * Holds labelled gauges and turns them, together with process statistics, into the Prometheus text
 * format. Collectors describe their families when they are registered, which is where names are
 * checked. For a scrape, Registry::Gather runs the collectors, merges families by name and sorts
 * their samples, and TextFormat writes the result. Each GaugeVec guards its map with its own
 * mutex; the registry's mutex covers its lists of names and collectors and is not held while
 * collectors run.
 */
#include "vesk/stats/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "vesk/base/format.h"
#include "vesk/platform/procstat.h"

namespace vesk::metrics {
namespace {

// A digit is refused only in first place: "http2" passes and "2xx" does not. The explicit ASCII
// ranges keep the result independent of the locale.
bool ValidName(const std::string& s, bool allow_colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_colon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Prometheus reserves label names that start with two underscores for its own use.
bool ValidLabelName(const std::string& s) { return ValidName(s, false) && s.rfind("__", 0) != 0; }

Error CheckDesc(const Desc& d) {
  if (!ValidName(d.fq_name, true)) return Error(Format("%q is not a valid metric name", d.fq_name));
  for (auto& [k, v] : d.const_labels)
    if (!ValidLabelName(k)) return Error(Format("%q is not a valid label name for metric %q", k, d.fq_name));
  for (auto& k : d.variable_labels)
    if (!ValidLabelName(k)) return Error(Format("%q is not a valid label name for metric %q", k, d.fq_name));
  return Error();
}

// Backslash and line feed escaped, and double quotes too inside label values.
std::string Escape(const std::string& v, bool quotes) {
  std::string out;
  out.reserve(v.size());
  // Going through the input once, character by character, means an added backslash is not itself
  // escaped again.
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quotes && c == '"')
      out += "\\\"";
    else
      out.push_back(c);
  }
  return out;
}

Family OneSample(const char* name, const char* help, MetricType type, double v) {
  return Family{name, help, type, {Sample{{}, v}}};
}

}  // namespace

// Empty parts leave no stray underscore: "vesk", "" and "up" give "vesk_up".
std::string BuildFQName(const std::string& ns, const std::string& subsystem, const std::string& name) {
  std::string out;
  for (const std::string* part : {&ns, &subsystem, &name}) {
    if (part->empty()) continue;
    if (!out.empty()) out.push_back('_');
    out += *part;
  }
  return out;
}

// Names are taken as given; a bad one is reported only when the owning collector is registered.
GaugeVec::GaugeVec(GaugeOpts opts, std::vector<std::string> label_names) {
  desc_.fq_name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  desc_.help = std::move(opts.Help);
  desc_.const_labels = std::move(opts.ConstLabels);
  desc_.variable_labels = std::move(label_names);
}

Result<Gauge*> GaugeVec::GetMetricWithLabelValues(const std::vector<std::string>& values) {
  // Checked before the map is touched, so a wrong count creates no entry. Collect relies on this
  // when it indexes the label names by the position of each value.
  if (values.size() != desc_.variable_labels.size())
    return Error(Format("inconsistent label cardinality: expected %d label values but got %d",
                        desc_.variable_labels.size(), values.size()));
  std::lock_guard<std::mutex> lock(mu_);
  // A new combination gets an empty slot, filled before the lock is released, so Collect does not
  // meet a null gauge. The unique_ptr keeps the returned pointer good when later calls add
  // entries.
  auto& slot = gauges_[values];
  if (!slot) slot = std::make_unique<Gauge>();
  return slot.get();
}

Error GaugeVec::Set(const std::vector<std::string>& values, double v) {
  auto g = GetMetricWithLabelValues(values);
  if (!g.ok()) return g.error();
  // Written after the map's lock is released, so a Collect on another thread may read the gauge at
  // the same moment; this depends on the gauge being atomic.
  g.value()->Set(v);
  return Error();
}

Family GaugeVec::Collect() const {
  Family f{desc_.fq_name, desc_.help, MetricType::Gauge, {}};
  std::lock_guard<std::mutex> lock(mu_);
  f.samples.reserve(gauges_.size());
  for (auto& [values, gauge] : gauges_) {
    Sample s;
    s.labels = desc_.const_labels;
    for (size_t i = 0; i < values.size(); ++i) s.labels.emplace_back(desc_.variable_labels[i], values[i]);
    s.value = gauge->Value();
    f.samples.push_back(std::move(s));
  }
  return f;
}

void ProcessCollector::Describe(std::vector<Desc>& out) const {
  out.push_back({"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}, {}});
  out.push_back({"process_open_fds", "Number of open file descriptors.", {}, {}});
  out.push_back({"process_max_fds", "Maximum number of open file descriptors.", {}, {}});
  out.push_back({"process_virtual_memory_bytes", "Virtual memory size in bytes.", {}, {}});
  out.push_back({"process_resident_memory_bytes", "Resident memory size in bytes.", {}, {}});
  out.push_back({"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {}, {}});
}

void ProcessCollector::Collect(std::vector<Family>& out) {
  std::vector<Desc> descs;
  // The help texts are taken from Describe, so a name used below has to match one there exactly or
  // its help comes out empty.
  Describe(descs);
  auto help = [&](const char* name) {
    for (auto& d : descs)
      if (d.fq_name == name) return d.help;
    return std::string();
  };
  platform::ProcessStats st = platform::ReadProcessStats();
  // A figure the platform did not supply leaves its family out instead of reporting zero.
  auto add = [&](const char* name, MetricType type, const std::optional<double>& v) {
    if (v) out.push_back(OneSample(name, help(name).c_str(), type, *v));
  };
  add("process_cpu_seconds_total", MetricType::Counter, st.cpu_seconds);
  add("process_open_fds", MetricType::Gauge, st.open_fds);
  add("process_max_fds", MetricType::Gauge, st.max_fds);
  add("process_virtual_memory_bytes", MetricType::Gauge, st.virtual_bytes);
  add("process_resident_memory_bytes", MetricType::Gauge, st.resident_bytes);
  add("process_start_time_seconds", MetricType::Gauge, st.start_time_seconds);
}

Error Registry::Register(std::shared_ptr<Collector> c) {
  std::vector<Desc> descs;
  // Called before the lock is taken, so that collector code does not run under the registry's
  // mutex.
  c->Describe(descs);
  std::lock_guard<std::mutex> lock(mu_);
  // Registration is all or nothing: the names join names_ only after every one has passed, so a
  // refused collector leaves the registry unchanged.
  std::vector<std::string> added;
  for (auto& d : descs) {
    if (Error e = CheckDesc(d); !e.ok()) return e;
    // names_ catches a clash with an earlier collector, added a name that this collector describes
    // twice.
    bool dup = std::find(names_.begin(), names_.end(), d.fq_name) != names_.end() ||
               std::find(added.begin(), added.end(), d.fq_name) != added.end();
    if (dup) return Error(Format("duplicate metrics collector registration attempted: %s", d.fq_name));
    added.push_back(d.fq_name);
  }
  names_.insert(names_.end(), added.begin(), added.end());
  collectors_.push_back(std::move(c));
  return Error();
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copied pointers keep the collectors alive and let them run unlocked, so a slow one does
    // not hold up Register or another scrape.
    collectors = collectors_;
  }
  std::vector<Family> collected;
  for (auto& c : collectors) c->Collect(collected);

  std::map<std::string, Family> by_name;
  for (auto& f : collected) {
    if (f.samples.empty()) continue;
    // The first family seen under a name decides its help and type; later ones add only their
    // samples. The map also puts the output in name order.
    auto [it, fresh] = by_name.try_emplace(f.name, Family{f.name, f.help, f.type, {}});
    auto& dst = it->second.samples;
    dst.insert(dst.end(), std::make_move_iterator(f.samples.begin()), std::make_move_iterator(f.samples.end()));
  }
  std::vector<Family> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    // Labels are sorted first because the comparison below goes through them pair by pair: uuid,
    // container, type becomes container, type, uuid. The stable sort then keeps samples with equal
    // labels in collection order.
    for (auto& s : f.samples) std::sort(s.labels.begin(), s.labels.end());
    std::stable_sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) {
      return std::lexicographical_compare(
          a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
          [](const auto& x, const auto& y) { return x.first != y.first ? x.first < y.first : x.second < y.second; });
    });
    out.push_back(std::move(f));
  }
  return out;
}

Registry& DefaultRegistry() {
  // Built once, on first use, and never deleted, so threads still running while the process exits
  // can go on using it.
  static Registry* registry = [] {
    auto* r = new Registry();
    (void)r->Register(std::make_shared<ProcessCollector>());  // fixed, valid names
    return r;
  }();
  return *registry;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Negative zero compares equal too, so it is written without a sign.
  if (v == 0) return "0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // exponent then picks the form: 123456 gives "1.23456e+05", exponent 5, and is rewritten as
  // "123456", while 1000000 stays "1e+06".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::stoi(sci.substr(sci.find('e') + 1));
  // Exponent form outside [1e-4, 1e6), as the reference clients write sample values.
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string EscapeLabelValue(const std::string& v) { return Escape(v, true); }

std::string TextFormat(const std::vector<Family>& families) {
  std::string out;
  for (auto& f : families) {
    if (f.samples.empty()) continue;
    // Quotes stay as they are in help text, which is not itself quoted; label values are, so there
    // they are escaped.
    out += "# HELP " + f.name + " " + Escape(f.help, false) + "\n";
    out += "# TYPE " + f.name + (f.type == MetricType::Counter ? " counter\n" : " gauge\n");
    // One line per sample, for example vesk_diagnostic_settings{container="a",name="b",uuid="c"}
    // 1; a sample without labels gets no braces.
    for (auto& s : f.samples) {
      out += f.name;
      if (!s.labels.empty()) {
        out.push_back('{');
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out.push_back(',');
          out += s.labels[i].first + "=\"" + EscapeLabelValue(s.labels[i].second) + "\"";
        }
        out.push_back('}');
      }
      out.push_back(' ');
      out += FormatValue(s.value);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace vesk::metrics
