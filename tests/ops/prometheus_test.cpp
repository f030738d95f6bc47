// The operator's view of a running agent: a real Prometheus server scrapes it and answers
// queries for its series; the shipped alerting rules load into that server; every metric, label
// and label value that the rules and the Grafana dashboard use is one the agent really serves.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/shell_support.h"
#include "tests/support/support.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::ReadFile;

const std::string kRules = std::string(VESK_SOURCE_DIR) + "/contrib/prometheus/vesk.rules.yml";
const std::string kDashboard = std::string(VESK_SOURCE_DIR) + "/contrib/grafana/vesk.json";
// The scrape job name the rules expect; Prometheus adds "job" and "instance" to every series.
const std::string kJob = "vesk";
const std::set<std::string> kTargetLabels = {"job", "instance"};

// ---------------------------------------------------------------------------------------------
// What the agent serves: metric name -> label name -> values.
using Served = std::map<std::string, std::map<std::string, std::set<std::string>>>;

Served ParseExposition(const std::string& body) {
  Served out;
  static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? \S+$)");
  static const std::regex label(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")re");
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.empty() || line[0] == '#' || !std::regex_match(line, m, sample)) continue;
    auto& labels = out[m[1]];
    std::string inner = m[3];
    for (std::sregex_iterator it(inner.begin(), inner.end(), label), end; it != end; ++it)
      labels[(*it)[1]].insert((*it)[2]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The selectors and label names a PromQL expression uses.
struct Matcher {
  std::string label, op, value;
};
struct Selector {
  std::string metric;
  std::vector<Matcher> matchers;
  std::string text;  // as written
};
struct Usage {
  std::vector<Selector> selectors;
  std::set<std::string> labels;  // of by, without, on, ignoring, group_left, group_right
};

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool IdentChar(char c) { return IdentStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

size_t SkipSpace(const std::string& s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Reads a double-quoted string starting at s[i]; returns the index after it.
size_t ReadString(const std::string& s, size_t i, std::string* value) {
  char quote = s[i++];
  for (; i < s.size() && s[i] != quote; ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    value->push_back(s[i]);
  }
  return i + 1;
}

Usage ParsePromQL(const std::string& expr) {
  static const std::set<std::string> grouping = {"by", "without", "on", "ignoring", "group_left", "group_right"};
  // Binary operators, modifiers, and aggregations (which may put their grouping first).
  static const std::set<std::string> words = {
      "and", "or",    "unless", "offset", "bool",  "inf",          "nan",     "sum",  "min",     "max",
      "avg", "group", "stddev", "stdvar", "count", "count_values", "bottomk", "topk", "quantile"};
  Usage u;
  size_t i = 0;
  while (i < expr.size()) {
    char c = expr[i];
    if (c == '[') {  // range or subquery: durations, Grafana's $__rate_interval
      i = expr.find(']', i);
      if (i == std::string::npos) break;
      ++i;
    } else if (c == '"' || c == '\'') {
      std::string ignored;
      i = ReadString(expr, i, &ignored);
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[i])) || expr[i] == '.')) ++i;
    } else if (IdentStart(c)) {
      size_t start = i;
      while (i < expr.size() && IdentChar(expr[i])) ++i;
      std::string word = expr.substr(start, i - start);
      size_t next = SkipSpace(expr, i);
      if (grouping.count(word)) {
        if (next < expr.size() && expr[next] == '(') {
          size_t close = expr.find(')', next);
          std::istringstream names(expr.substr(next + 1, close - next - 1));
          for (std::string n; std::getline(names, n, ',');) {
            n.erase(0, n.find_first_not_of(" \n\t"));
            n.erase(n.find_last_not_of(" \n\t") + 1);
            if (!n.empty()) u.labels.insert(n);
          }
          i = close + 1;
        }
        continue;
      }
      if (words.count(word) || (next < expr.size() && expr[next] == '(')) continue;  // operator or function
      Selector sel;
      sel.metric = word;
      if (next < expr.size() && expr[next] == '{') {
        i = next + 1;
        while (true) {
          i = SkipSpace(expr, i);
          if (i >= expr.size() || expr[i] == '}') break;
          Matcher m;
          while (i < expr.size() && IdentChar(expr[i])) m.label.push_back(expr[i++]);
          i = SkipSpace(expr, i);
          while (i < expr.size() && std::string("=!~").find(expr[i]) != std::string::npos) m.op.push_back(expr[i++]);
          i = ReadString(expr, SkipSpace(expr, i), &m.value);
          sel.matchers.push_back(m);
          i = SkipSpace(expr, i);
          if (i < expr.size() && expr[i] == ',') ++i;
        }
        ++i;
      }
      sel.text = expr.substr(start, i - start);
      u.selectors.push_back(sel);
    } else {
      ++i;
    }
  }
  return u;
}

// ---------------------------------------------------------------------------------------------
// Checks a use against what the agent serves. `where` names the use in failure messages.
void ExpectServedLabel(const Served& served, const std::string& label, const std::string& where) {
  if (kTargetLabels.count(label)) return;
  for (const auto& [metric, labels] : served)
    if (metric.rfind("vesk_", 0) == 0 && labels.count(label)) return;
  ADD_FAILURE() << where << ": label \"" << label << "\" is on no series the agent serves";
}

void ExpectServed(const Served& served, const Usage& use, const std::string& where) {
  for (const auto& label : use.labels) ExpectServedLabel(served, label, where);
  for (const auto& sel : use.selectors) {
    const std::string at = where + ": " + sel.text;
    // "up" is the series Prometheus itself writes for every target.
    const bool up = sel.metric == "up";
    auto metric = served.find(sel.metric);
    if (!up && metric == served.end()) {
      ADD_FAILURE() << at << ": the agent serves no metric " << sel.metric;
      continue;
    }
    for (const auto& m : sel.matchers) {
      if (m.label == "job") {
        EXPECT_TRUE(m.op == "=" && m.value == kJob) << at << ": the job is named \"" << kJob << "\"";
        continue;
      }
      if (kTargetLabels.count(m.label)) continue;
      ASSERT_FALSE(up) << at << ": \"up\" carries only target labels";
      auto values = metric->second.find(m.label);
      if (values == metric->second.end()) {
        ADD_FAILURE() << at << ": " << sel.metric << " has no label \"" << m.label << "\"";
        continue;
      }
      // Equality, or a regular expression made of plain alternatives only: each value served.
      bool plain = m.op == "=" || (m.op == "=~" && std::regex_match(m.value, std::regex("[A-Za-z0-9_|]+")));
      if (!plain) continue;
      std::istringstream alternatives(m.value);
      for (std::string v; std::getline(alternatives, v, '|');)
        EXPECT_TRUE(values->second.count(v))
            << at << ": " << sel.metric << " never has " << m.label << "=\"" << v << "\"";
    }
  }
}

// The labels a Grafana legend ("{{container}} {{type}}") or an alert text ("$labels.instance") uses.
std::set<std::string> TemplateLabels(const std::string& text, const std::regex& pattern) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// ---------------------------------------------------------------------------------------------
// A Prometheus server of the test's own on a free loopback port, scraping the agent every second
// with the shipped rules loaded.
class PrometheusServer {
 public:
  explicit PrometheusServer(int agent_port) : port_(test::FreePort()) {
    test::WriteFile(dir_ / "prometheus.yml",
                    "global:\n"
                    "  scrape_interval: 1s\n"
                    "  evaluation_interval: 1s\n"
                    "rule_files:\n"
                    "  - " +
                        kRules +
                        "\n"
                        "scrape_configs:\n"
                        "  - job_name: " +
                        kJob +
                        "\n"
                        "    static_configs:\n"
                        "      - targets: ['127.0.0.1:" +
                        std::to_string(agent_port) + "']\n");
    started_ = process_.Start(
        {"/usr/bin/prometheus", "--config.file=" + (dir_ / "prometheus.yml"), "--storage.tsdb.path=" + (dir_ / "data"),
         "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
        dir_.path(), dir_ / "prometheus.log");
  }
  bool Ready() {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (started_ && process_.Alive() && std::chrono::steady_clock::now() < deadline) {
      auto res = client().Get("/-/ready");
      if (res && res->status == 200) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // The "data" member of an API answer, or null.
  json Api(const std::string& path, const httplib::Params& params = {}) {
    auto res = client().Get(path, params, httplib::Headers{});
    if (!res || res->status != 200) return nullptr;
    json body = json::parse(res->body, nullptr, false);
    if (body.is_discarded() || body.value("status", "") != "success") return nullptr;
    return body["data"];
  }
  // The result vector of an instant query, or null.
  json Query(const std::string& expr) {
    json data = Api("/api/v1/query", {{"query", expr}});
    return data.is_null() ? data : data["result"];
  }
  std::string Log() const { return ReadFile(dir_ / "prometheus.log"); }

 private:
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(20, 0);
    return c;
  }
  test::TempDir dir_;
  int port_;
  bool started_ = false;
  test::BackgroundProgram process_;
};

// Polls `condition` until it holds, for a minute at most.
bool WaitFor(const std::function<bool()>& condition) { return test::WaitUntil(condition, 60s); }

// One agent and one server for the whole suite.
class OperatorView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::LocalSwiftAvailable()) return;
    agent_ = new test::AgentProcess();
    if (Error err = agent_->Start(); !err.ok()) {
      setup_error_ = err.message();
      return;
    }
    auto body = agent_->WaitForFolderSamples();
    if (!body.ok()) {
      setup_error_ = body.error().message();
      return;
    }
    scrape_ = body.value();
    server_ = new PrometheusServer(agent_->exporter_port());
    if (!server_->Ready()) {
      setup_error_ = "Prometheus did not start:\n" + server_->Log();
      return;
    }
    // Rates need two scrapes of the agent: wait for a few.
    bool scraped = WaitFor([] {
      json r =
          server_->Query("count_over_time(vesk_diagnostic_settings{container=\"" + agent_->container() + "\"}[1m])");
      return r.is_array() && !r.empty() && std::stoi(r[0]["value"][1].get<std::string>()) >= 3;
    });
    if (!scraped) setup_error_ = "Prometheus did not scrape the agent:\n" + server_->Log();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete agent_;
    server_ = nullptr;
    agent_ = nullptr;
  }
  void SetUp() override {
    VESK_REQUIRE_LOCAL_SWIFT();
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }
  // The first series of `expr` once the server has it.
  static json FirstSeries(const std::string& expr) {
    json result;
    WaitFor([&] {
      result = server_->Query(expr);
      return result.is_array() && !result.empty();
    });
    return result.is_array() && !result.empty() ? result[0] : json();
  }

  static inline test::AgentProcess* agent_ = nullptr;
  static inline PrometheusServer* server_ = nullptr;
  static inline std::string scrape_;
  static inline std::string setup_error_;
};

TEST_F(OperatorView, PrometheusScrapesTheAgentAndAnswersQueries) {
  const std::string c = agent_->container();
  json workers = FirstSeries("vesk_diagnostic_settings{container=\"" + c + "\", name=\"workers\"}");
  ASSERT_TRUE(workers.is_object()) << server_->Log();
  EXPECT_EQ(workers["metric"]["job"], kJob);
  EXPECT_EQ(workers["metric"]["instance"], "127.0.0.1:" + std::to_string(agent_->exporter_port()));
  EXPECT_TRUE(workers["metric"].contains("uuid"));
  EXPECT_EQ(workers["value"][1], "2") << "concurrency of the configuration";

  json up = FirstSeries("up{job=\"" + kJob + "\"}");
  ASSERT_TRUE(up.is_object());
  EXPECT_EQ(up["value"][1], "1");

  // The agent uploads its three files: the server sees the successes rise to 3.
  EXPECT_TRUE(WaitFor([&] {
    json r = server_->Query("vesk_diagnostic_uploads_total{container=\"" + c + "\", type=\"successes\"}");
    return r.is_array() && !r.empty() && r[0]["value"][1] == "3";
  })) << server_->Query("vesk_diagnostic_uploads_total{container=\"" + c + "\"}").dump();

  // Process figures reach the server as well.
  json rss = FirstSeries("process_resident_memory_bytes{job=\"" + kJob + "\"}");
  ASSERT_TRUE(rss.is_object());
  EXPECT_GT(std::stod(rss["value"][1].get<std::string>()), 1e6);
}

TEST_F(OperatorView, AlertingRulesLoadAndUseOnlyServedSeries) {
  Served served = ParseExposition(scrape_);
  ASSERT_TRUE(served.count("vesk_diagnostic_uploads_total")) << scrape_;
  // The server has evaluated every rule without error.
  json rules;
  ASSERT_TRUE(WaitFor([&] {
    json data = server_->Api("/api/v1/rules");
    if (data.is_null() || data["groups"].empty()) return false;
    rules = data["groups"][0]["rules"];
    for (const auto& r : rules)
      if (r.value("lastEvaluation", "").rfind("0001-", 0) == 0) return false;
    return true;
  })) << server_->Log();
  std::set<std::string> names;
  const std::regex label_ref(R"(\$labels\.(\w+))");
  for (const auto& r : rules) {
    const std::string name = r["name"];
    names.insert(name);
    EXPECT_EQ(r["health"], "ok") << name << ": " << r.value("lastError", "");
    ExpectServed(served, ParsePromQL(r["query"]), name);
    for (const auto& [key, text] : r["annotations"].items())
      for (const auto& label : TemplateLabels(text, label_ref)) ExpectServedLabel(served, label, name + " " + key);
  }
  EXPECT_EQ(names, (std::set<std::string>{"VeskDown", "VeskUploadsFailing", "VeskQueueNotDraining", "VeskFolderBehind",
                                          "VeskMemoryGrowing"}));
}

TEST_F(OperatorView, EveryDashboardQueryUsesServedSeriesAndReturnsData) {
  Served served = ParseExposition(scrape_);
  json dash = json::parse(ReadFile(kDashboard), nullptr, false);
  ASSERT_FALSE(dash.is_discarded()) << "the dashboard is not JSON";

  // Template variables: label_values(<selector>, <label>).
  const std::regex label_values(R"(^label_values\((.*),\s*(\w+)\)$)");
  int variables = 0;
  for (const auto& v : dash["templating"]["list"]) {
    if (v["type"] != "query") continue;
    ++variables;
    std::smatch m;
    std::string q = v["definition"];
    ASSERT_TRUE(std::regex_match(q, m, label_values)) << q;
    ExpectServed(served, ParsePromQL(m[1]), "variable " + v["name"].get<std::string>());
    ExpectServedLabel(served, m[2], "variable " + v["name"].get<std::string>());
  }
  EXPECT_EQ(variables, 2);

  // Panels: selectors, grouping and legend labels served; each query, with the variables at
  // "all" and Grafana's rate interval at one minute, returns data from the running agent.
  const std::regex legend_ref(R"(\{\{\s*(\w+)\s*\}\})");
  int queries = 0;
  for (const auto& panel : dash["panels"]) {
    if (panel["type"] == "row") continue;
    const std::string title = panel["title"];
    ASSERT_FALSE(panel["targets"].empty()) << title;
    for (const auto& t : panel["targets"]) {
      ++queries;
      std::string expr = t["expr"];
      ExpectServed(served, ParsePromQL(expr), title);
      for (const auto& label : TemplateLabels(t.value("legendFormat", ""), legend_ref))
        ExpectServedLabel(served, label, title + " legend");
      expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "1m");
      expr = std::regex_replace(expr, std::regex(R"(\$(instance|container))"), ".*");
      json r = server_->Query(expr);
      ASSERT_TRUE(r.is_array()) << title << ": the server refused " << expr;
      EXPECT_FALSE(r.empty()) << title << ": no data for " << expr;
    }
  }
  EXPECT_GE(queries, 15);
}

// The expression reader itself, on the shapes the rules and the dashboard use.
TEST(PromQLReader, FindsSelectorsMatchersAndGroupingLabels) {
  Usage u = ParsePromQL(
      "sum by (job, instance) (increase(a_total{type=\"x\", c=~\"$c\"}[$__rate_interval])) > 0\n"
      "unless on (instance) b{l!=\"v\\\"q\"} > ignoring (location) c offset 5m and deriv(d[6h]) > 100 * 1024 / 86400");
  ASSERT_EQ(u.selectors.size(), 4u);
  EXPECT_EQ(u.selectors[0].metric, "a_total");
  ASSERT_EQ(u.selectors[0].matchers.size(), 2u);
  EXPECT_EQ(u.selectors[0].matchers[0].label, "type");
  EXPECT_EQ(u.selectors[0].matchers[0].op, "=");
  EXPECT_EQ(u.selectors[0].matchers[0].value, "x");
  EXPECT_EQ(u.selectors[0].matchers[1].op, "=~");
  EXPECT_EQ(u.selectors[0].text, "a_total{type=\"x\", c=~\"$c\"}");
  EXPECT_EQ(u.selectors[1].metric, "b");
  EXPECT_EQ(u.selectors[1].matchers[0].value, "v\"q");
  EXPECT_EQ(u.selectors[2].metric, "c");
  EXPECT_EQ(u.selectors[3].metric, "d");
  EXPECT_EQ(u.labels, (std::set<std::string>{"job", "instance", "location"}));
}

}  // namespace
}  // namespace vesk
