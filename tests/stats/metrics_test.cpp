/*
 * Checks the gauge, registry and text output code against exact strings, and the process figures
 * against the running test itself. Gauge vectors are set directly, wrapped in a collector and
 * registered; Gather then collects the families and TextFormat turns them into the exposition
 * text. Bad names, duplicates and a wrong count of label values come back as Error values.
 * Finished text also goes through PromtoolCheck, so the format is judged by more than the expected
 * strings.
 */
#include "vesk/stats/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <regex>

#include "tests/support/stats_scrape.h"

namespace vesk::metrics {
namespace {

// A collector around one gauge vector, as an application would write it.
class VecCollector : public Collector {
 public:
  explicit VecCollector(GaugeVec& v) : v_(v) {}
  void Describe(std::vector<Desc>& out) const override { out.push_back(v_.Describe()); }
  void Collect(std::vector<Family>& out) override { out.push_back(v_.Collect()); }

 private:
  // Held by reference, so the vector must outlive the registry that shares this collector; the
  // tests declare their vectors before the registry, which is therefore destroyed first.
  GaugeVec& v_;
};

TEST(MetricsText, GoldenExposition) {
  GaugeVec jobs({"app", "queue", "jobs", "Jobs by state.\nSecond line \\ here", {{"zone", "eu"}}}, {"state", "path"});
  // No label set is given to this one, so the expected text has neither a HELP nor a TYPE line for
  // app_idle.
  GaugeVec empty({"app", "", "idle", "Never set.", {}}, {"x"});
  Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<VecCollector>(jobs)).ok());
  ASSERT_TRUE(reg.Register(std::make_shared<VecCollector>(empty)).ok());
  ASSERT_TRUE(jobs.Set({"waiting", "C:\\tmp \"q\"\nnext"}, 3).ok());
  ASSERT_TRUE(jobs.Set({"done", "/"}, 1234567).ok());
  ASSERT_TRUE(jobs.Set({"active", "/"}, 0.25).ok());
  ASSERT_TRUE(jobs.Set({"done", "/"}, 1234568).ok());  // same label set: one gauge, last value

  std::string text = TextFormat(reg.Gather());
  // Label names print in sorted order with the constant zone among them, although Set takes state
  // before path. Samples sort by path first, so "/" precedes "C:", and then by state.
  EXPECT_EQ(text,
            "# HELP app_queue_jobs Jobs by state.\\nSecond line \\\\ here\n"
            "# TYPE app_queue_jobs gauge\n"
            "app_queue_jobs{path=\"/\",state=\"active\",zone=\"eu\"} 0.25\n"
            "app_queue_jobs{path=\"/\",state=\"done\",zone=\"eu\"} 1.234568e+06\n"
            "app_queue_jobs{path=\"C:\\\\tmp \\\"q\\\"\\nnext\",state=\"waiting\",zone=\"eu\"} 3\n");
  auto check = test::PromtoolCheck(text);
  EXPECT_EQ(check.exit_code, 0) << check.output;
}

// The exponent form starts at 1e6 and below 0.0001, with at least two exponent digits: 999999
// stays plain, 1000000 gives 1e+06. Negative zero loses its sign.
TEST(MetricsText, SampleValues) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {4, "4"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {0.5, "0.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.text) << c.v;
}

TEST(MetricsRegistry, RejectsDuplicateAndInvalidNames) {
  GaugeVec a({"app", "", "x", "h", {}}, {"l"});
  GaugeVec again({"app", "", "x", "other help", {}}, {"l"});
  GaugeVec bad_name({"app", "", "bad-name", "h", {}}, {"l"});
  GaugeVec bad_label({"app", "", "y", "h", {}}, {"__reserved"});
  Registry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<VecCollector>(a)).ok());
  // The help text alone differs from the first vector, and the name app_x is still refused.
  Error dup = reg.Register(std::make_shared<VecCollector>(again));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.message(), "duplicate metrics collector registration attempted: app_x");
  EXPECT_FALSE(reg.Register(std::make_shared<VecCollector>(bad_name)).ok());
  EXPECT_FALSE(reg.Register(std::make_shared<VecCollector>(bad_label)).ok());
}

TEST(MetricsGaugeVec, WrongNumberOfLabelValuesIsAnError) {
  GaugeVec v({"app", "", "x", "h", {}}, {"a", "b"});
  auto g = v.GetMetricWithLabelValues({"only-one"});
  ASSERT_FALSE(g.error().ok());
  EXPECT_EQ(g.error().message(), "inconsistent label cardinality: expected 2 label values but got 1");
  // A refused lookup must not leave a gauge behind.
  EXPECT_TRUE(v.Collect().samples.empty());
}

TEST(MetricsProcess, StandardProcessFigures) {
  Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<ProcessCollector>()).ok());
  std::map<std::string, double> got;
  std::map<std::string, MetricType> types;
  for (auto& f : reg.Gather()) {
    ASSERT_EQ(f.samples.size(), 1u) << f.name;
    got[f.name] = f.samples[0].value;
    types[f.name] = f.type;
  }
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(types["process_cpu_seconds_total"], MetricType::Counter);
  EXPECT_GE(got["process_cpu_seconds_total"], 0);
  EXPECT_GT(got["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(got["process_virtual_memory_bytes"], got["process_resident_memory_bytes"]);
  EXPECT_GE(got["process_open_fds"], 3);
  EXPECT_GE(got["process_max_fds"], got["process_open_fds"]);
  double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of a second, so a fractional start time may lie slightly ahead of
  // it.
  EXPECT_LE(got["process_start_time_seconds"], now + 1);
  EXPECT_GT(got["process_start_time_seconds"], now - 3600);  // this test process started recently

  auto check = test::PromtoolCheck(TextFormat(reg.Gather()));
  EXPECT_EQ(check.exit_code, 0) << check.output;
}

}  // namespace
}  // namespace vesk::metrics
