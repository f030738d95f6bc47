/*
 * Tests the path from folder counters to Prometheus text: records in the process-wide
 * StatsRegistry are read by a collector and served over HTTP by a MetricsEndpoint. The fixture
 * tests start the exporter through ExporterRun, scrape the port it reports and compare whole
 * sample lines; the others drive InstanceId, ParseListenAddress, MetricsEndpoint and RunExporter
 * directly. An endpoint has to be bound before it serves, and its serving thread is stopped before
 * it is joined. Because the registry outlives a single test, the fixture clears it on both sides
 * of each one.
 */
#include "vesk/stats/exporter.h"
#include "vesk/stats/diagnostic_collector.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>

#include "tests/support/log_capture.h"
#include "tests/support/stats_exporter_fixture.h"
#include "tests/support/stats_log_lines.h"
#include "tests/support/stats_scrape.h"
#include "vesk/base/logging.h"
#include "vesk/stats/statistic.h"

namespace vesk {
namespace {

using test::kFakeUuid;

// Returns the lines that begin with the prefix, in body order. HELP and TYPE lines begin with "#",
// so a prefix of "vesk_" selects samples alone.
std::vector<std::string> SampleLines(const std::string& body, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(body);
  // Searching backwards from position 0 can match only at the start of the line, so a prefix found
  // further in does not count.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// Whether this machine has an IPv6 loopback address to connect to.
bool Ipv6LoopbackUsable() {
  // Binding is the probe: it fails where ::1 is not configured, even if the kernel can create IPv6
  // sockets. The port stays 0, so the system picks a free one and a port clash cannot spoil the
  // answer.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Compares whole lines, so a sample ending in "} 1" is not mistaken for one ending in "} 14", as a
// substring search would do.
bool BodyHasLine(const std::string& body, const std::string& line) {
  std::istringstream in(body);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// promtool must parse the text; its only remarks may be on the family names this exporter is
// bound to (gauges whose names end in "_total").
void ExpectPromtoolAccepts(const std::string& text) {
  auto r = test::PromtoolCheck(text);
  // promtool exits with 3 when the text parses but draws lint remarks, so that code passes here
  // and the remarks themselves are judged below.
  ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 3) << "exit " << r.exit_code << "\n" << r.output;
  std::istringstream in(r.output);
  // The pattern has to match the entire remark, so a complaint of another kind, or about a family
  // outside these two prefixes, fails the test.
  std::regex allowed(R"(vesk_(diagnostic|folder)_[a-z_]+_total non-counter metrics should not have "_total" suffix)");
  for (std::string line; std::getline(in, line);) EXPECT_TRUE(std::regex_match(line, allowed)) << line;
}

// Holds the exporter under test. TearDown drops the run before it clears the registry, so the
// exporter goes before the records it reads.
class ExporterTest : public ::testing::Test {
 protected:
  void SetUp() override { StatsRegistry::Instance().ClearForTest(); }
  void TearDown() override {
    run.reset();
    StatsRegistry::Instance().ClearForTest();
  }
  // Created with the fixture but not started, which lets a test replace hooks before it calls
  // Start.
  std::unique_ptr<test::ExporterRun> run = std::make_unique<test::ExporterRun>();
};

TEST_F(ExporterTest, WaitsForTheLogThenServesOnlyProcessFiguresBeforeAnyFolder) {
  // Leaves the process without a configured log, the state in which the exporter has to wait.
  log::ResetForTest();
  int steps = 0;
  std::unique_ptr<test::LogCapture> log;
  // Runs once per round of the wait. The third call installs the log, which ends the wait, so the
  // count stays at 3; an exporter that did not wait would leave it at 0.
  run->hooks.wait_step = [&] {
    if (++steps == 3) log = std::make_unique<test::LogCapture>();
  };
  int port = run->Start();
  ASSERT_GT(port, 0);
  EXPECT_EQ(steps, 3);
  // The line shows the port as it was asked for, 0, and not the one the system picked.
  EXPECT_TRUE(test::HasLine(*log, std::string("INFO: Enable Prometheus exporter on port: 0, Vesk UUID: ") + kFakeUuid))
      << log->Text();

  auto res = test::Scrape(port);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(BodyHasLine(res.body, "# TYPE process_cpu_seconds_total counter")) << res.body;
  for (const char* name : {"process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
                           "process_max_fds", "process_start_time_seconds"})
    EXPECT_TRUE(BodyHasLine(res.body, std::string("# TYPE ") + name + " gauge")) << name;
  // Before a folder has a record, even the HELP and TYPE lines of the folder families are absent.
  EXPECT_EQ(res.body.find("vesk_"), std::string::npos) << res.body;
  ExpectPromtoolAccepts(res.body);

  // The path has to match exactly: neither the root nor a longer path falls back to the metrics.
  EXPECT_EQ(test::Scrape(port, "/").status, 404);
  EXPECT_EQ(test::Scrape(port, "/metrics/extra").status, 404);
  // Ends the run while log and steps still exist. Both are locals that the hook captures by
  // reference, and they are destroyed before TearDown would reset the run.
  run.reset();
}

TEST_F(ExporterTest, EveryCounterOfAFolderIsASample) {
  test::LogCapture log;
  auto dir = StatsRegistry::Instance().Create("/etc/vesk/a.conf");
  auto s = dir->Add("/data/photos");
  // The second argument becomes the container label and the third the value of the "workers"
  // setting.
  s->SetIdentity("/data/photos", "photos", 4);
  // Each counter set below gets a number of its own, so a value exported under the wrong label
  // shows up as a missing line.
  s->LocalFiles = 1;
  s->RemoteObjects = 2;
  s->Triggers.Checker = 3;
  s->Triggers.User = 4;
  s->InProgress.MD5calc = 5;
  s->InProgress.SLO = 6;
  s->InProgress.Single = 7;
  s->InQueue = 8;
  s->Uploads.Disregard = 9;
  s->Uploads.Failures = 10;
  s->Uploads.Successes = 11;
  s->Transmission.TotalBytes = 12;
  s->Transmission.TotalRequests = 13;
  s->Transmission.TotalSeconds = 14;
  s->DeduperCalc.RunBuffers = 15;
  s->DeduperCalc.RunBytes = 16;
  s->DeduperCalc.RunChunks = 17;
  s->DeduperCalc.RunSeconds = 18.5;
  s->DedupUploads.UploadedSegments = 19;
  s->DedupUploads.UploadedManifests = 20;
  s->DedupUploads.UploadedBytes = 21;
  s->DedupUploads.TotalSegments = 22;
  s->DedupUploads.TotalManifests = 23;
  s->DedupUploads.TotalBytes = 24;
  s->DedupUploads.OrigTotalBytes = 25;
  s->DedupUploads.OrigTotalSegments = 26;
  s->DedupUploads.DuplicatedSegments = 27;
  s->DedupUploads.TotalSeconds = 99;  // has no sample
  // POST is left unset on purpose of the check below: a counter at zero still has to appear, as "}
  // 0".
  s->HTTPRequests.GET = 28;
  s->HTTPRequests.PUT = 29;
  s->HTTPRequests.HEAD = 31;

  int port = run->Start();
  ASSERT_GT(port, 0);
  auto res = test::Scrape(port);
  ASSERT_EQ(res.status, 200);

  // Labels appear in alphabetical order, container first and uuid last. The lines are compared
  // whole, so that order matters.
  const std::string u = std::string("uuid=\"") + kFakeUuid + "\"";
  const std::string c = "container=\"photos\"";
  std::vector<std::string> want = {
      "vesk_diagnostic_settings{" + c + ",name=\"workers\"," + u + "} 4",
      "vesk_diagnostic_objects_total{" + c + ",location=\"local\",type=\"single\"," + u + "} 1",
      "vesk_diagnostic_objects_total{" + c + ",location=\"remote\",type=\"single\"," + u + "} 2",
      "vesk_diagnostic_triggers_total{" + c + ",type=\"checker\"," + u + "} 3",
      "vesk_diagnostic_triggers_total{" + c + ",type=\"user\"," + u + "} 4",
      "vesk_diagnostic_proccessing_total{" + c + ",type=\"md5calc\"," + u + "} 5",
      "vesk_diagnostic_proccessing_total{" + c + ",type=\"slo\"," + u + "} 6",
      "vesk_diagnostic_proccessing_total{" + c + ",type=\"single\"," + u + "} 7",
      "vesk_diagnostic_proccessing_total{" + c + ",type=\"inqueue\"," + u + "} 8",
      "vesk_diagnostic_uploads_total{" + c + ",type=\"disregard\"," + u + "} 9",
      "vesk_diagnostic_uploads_total{" + c + ",type=\"failures\"," + u + "} 10",
      "vesk_diagnostic_uploads_total{" + c + ",type=\"successes\"," + u + "} 11",
      "vesk_folder_transmission_total{" + c + ",name=\"bytes\"," + u + "} 12",
      "vesk_folder_transmission_total{" + c + ",name=\"requests\"," + u + "} 13",
      "vesk_folder_transmission_total{" + c + ",name=\"seconds\"," + u + "} 14",
      "vesk_folder_deduper_process_time{" + c + ",name=\"deduper_RunBuffers\"," + u + "} 15",
      "vesk_folder_deduper_process_time{" + c + ",name=\"deduper_RunBytes\"," + u + "} 16",
      "vesk_folder_deduper_process_time{" + c + ",name=\"deduper_RunChunks\"," + u + "} 17",
      "vesk_folder_deduper_process_time{" + c + ",name=\"deduper_RunSeconds\"," + u + "} 18.5",
      "vesk_folder_dedup_uploads_total{" + c + ",name=\"uploaded_segments\"," + u + "} 19",
      "vesk_folder_dedup_uploads_total{" + c + ",name=\"uploaded_manifests\"," + u + "} 20",
      "vesk_folder_dedup_uploads_total{" + c + ",name=\"uploaded_bytes\"," + u + "} 21",
      "vesk_folder_dedup_uploads_total{" + c + ",name=\"total_segments\"," + u + "} 22",
      "vesk_folder_dedup_uploads_total{" + c + ",name=\"total_manifests\"," + u + "} 23",
      "vesk_folder_dedup_uploads_total{" + c + ",name=\"total_bytes\"," + u + "} 24",
      "vesk_folder_dedup_uploads_total{" + c + ",name=\"original_total_bytes\"," + u + "} 25",
      "vesk_folder_dedup_uploads_total{" + c + ",name=\"original_total_segments\"," + u + "} 26",
      "vesk_folder_dedup_uploads_total{" + c + ",name=\"duplicated_segments\"," + u + "} 27",
      "vesk_diagnostic_requests_total{" + c + ",type=\"get\"," + u + "} 28",
      "vesk_diagnostic_requests_total{" + c + ",type=\"put\"," + u + "} 29",
      "vesk_diagnostic_requests_total{" + c + ",type=\"post\"," + u + "} 0",
      "vesk_diagnostic_requests_total{" + c + ",type=\"head\"," + u + "} 31",
  };
  for (auto& line : want) EXPECT_TRUE(BodyHasLine(res.body, line)) << line;
  // Equal counts rule out extra samples: there are 32 wanted lines, and exporting the 99 of
  // TotalSeconds would make 33.
  EXPECT_EQ(SampleLines(res.body, "vesk_").size(), want.size()) << res.body;

  struct Family {
    const char* name;
    const char* help;
  } families[] = {
      {"vesk_diagnostic_settings", "Global settings, partitioned by container and name"},
      {"vesk_diagnostic_objects_total", "Number of objects, partitioned by location and type"},
      {"vesk_diagnostic_triggers_total", "Number of uploads that triggered by who, partitioned by type"},
      {"vesk_diagnostic_proccessing_total", "Number of upload operations waiting to be processed, partitioned by type"},
      {"vesk_diagnostic_uploads_total", "Number of upload results, partitioned by type"},
      {"vesk_folder_transmission_total", "Size, requests of transmission, partitioned by type"},
      {"vesk_folder_deduper_process_time", "Time, seconds for deduper run, partitioned by type"},
      {"vesk_folder_dedup_uploads_total", "Number of uploaded dedup segments, manifests and size"},
      {"vesk_diagnostic_requests_total",
       "Number of HTTP requests that Vesk send to a container and objects, partitioned by type"},
  };
  for (auto& f : families) {
    EXPECT_TRUE(BodyHasLine(res.body, std::string("# HELP ") + f.name + " " + f.help)) << f.name;
    EXPECT_TRUE(BodyHasLine(res.body, std::string("# TYPE ") + f.name + " gauge")) << f.name;
  }
  ExpectPromtoolAccepts(res.body);

  // The next scrape takes the counters as they are then.
  s->Triggers.User.fetch_add(10);
  // User was 4 and grew by 10 after the first scrape, so 14 shows that the value is read at scrape
  // time and not kept from Start.
  EXPECT_TRUE(
      BodyHasLine(test::Scrape(port).body, "vesk_diagnostic_triggers_total{" + c + ",type=\"user\"," + u + "} 14"));
}

TEST_F(ExporterTest, FoldersAreToldApartOnlyByContainerAndGaugesStay) {
  test::LogCapture log;
  // Two folders from different configurations share one container name. The folder path is not a
  // label, so both records land on the same series.
  auto a = StatsRegistry::Instance().Create("/etc/a.conf")->Add("/data/one");
  auto b = StatsRegistry::Instance().Create("/etc/b.conf")->Add("/data/two");
  a->SetIdentity("/data/one", "shared", 1);
  b->SetIdentity("/data/two", "shared", 2);
  int port = run->Start();
  ASSERT_GT(port, 0);

  auto settings = SampleLines(test::Scrape(port).body, "vesk_diagnostic_settings{");
  ASSERT_EQ(settings.size(), 1u);
  std::string prefix =
      std::string("vesk_diagnostic_settings{container=\"shared\",name=\"workers\",uuid=\"") + kFakeUuid + "\"} ";
  // Whichever record is collected last sets the gauge, so either worker count is accepted.
  EXPECT_TRUE(settings[0] == prefix + "1" || settings[0] == prefix + "2") << settings[0];

  // A label set once set stays, with the value of its last setting.
  StatsRegistry::Instance().ClearForTest();
  auto later = SampleLines(test::Scrape(port).body, "vesk_diagnostic_settings{");
  // No record is left to collect, yet the sample stays unchanged because the gauge keeps its
  // labels and value between scrapes.
  EXPECT_EQ(later, settings);
}

// A driver adds a folder's record before its checker names the container: a scrape in between
// must not create series under an empty container, which would then stay for ever.
TEST_F(ExporterTest, ARecordIsExportedOnlyOnceItsContainerIsKnown) {
  test::LogCapture log;
  auto dir = StatsRegistry::Instance().Create("/etc/a.conf");
  dir->Add("/data/named")->SetIdentity("/data/named", "named", 2);
  auto pending = dir->Add("/data/pending");
  // Counted while the container is still unknown. The record is held back, not the count: once
  // SetIdentity names the container, this 1 appears in the "put" sample.
  pending->HTTPRequests.PUT.fetch_add(1);
  int port = run->Start();
  ASSERT_GT(port, 0);

  // Ends with the closing brace and a space, so the expected value can be appended directly.
  const std::string u = std::string(",uuid=\"") + kFakeUuid + "\"} ";
  auto body = test::Scrape(port).body;
  EXPECT_EQ(body.find("container=\"\""), std::string::npos) << body;
  EXPECT_EQ(SampleLines(body, "vesk_diagnostic_settings{"),
            std::vector<std::string>{"vesk_diagnostic_settings{container=\"named\",name=\"workers\"" + u + "2"});

  pending->SetIdentity("/data/pending", "pending", 3);
  body = test::Scrape(port).body;
  EXPECT_EQ(body.find("container=\"\""), std::string::npos) << body;
  EXPECT_TRUE(BodyHasLine(body, "vesk_diagnostic_settings{container=\"pending\",name=\"workers\"" + u + "3")) << body;
  EXPECT_TRUE(BodyHasLine(body, "vesk_diagnostic_requests_total{container=\"pending\",type=\"put\"" + u + "1")) << body;
  EXPECT_EQ(SampleLines(body, "vesk_diagnostic_settings{").size(), 2u) << body;
}

TEST_F(ExporterTest, InterfacesThatCannotBeListedGiveAnEmptyIdentifier) {
  test::LogCapture log;
  // Failing to list the interfaces is not fatal: the error is logged, the exporter still starts,
  // and its samples carry an empty uuid label.
  run->hooks.list_interfaces = [] { return Error("netlink: permission denied"); };
  StatsRegistry::Instance().Create("/etc/a.conf")->Add("/data/a")->SetIdentity("/data/a", "a", 4);
  int port = run->Start();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(test::HasLine(log, "ERROR: fail to get net interfaces: netlink: permission denied")) << log.Text();
  EXPECT_TRUE(test::HasLine(log, "INFO: Enable Prometheus exporter on port: 0, Vesk UUID: ")) << log.Text();
  EXPECT_TRUE(
      BodyHasLine(test::Scrape(port).body, "vesk_diagnostic_settings{container=\"a\",name=\"workers\",uuid=\"\"} 4"));
}

TEST_F(ExporterTest, PortInUseLogsTheErrorAndReturns) {
  test::LogCapture log;
  metrics::Registry other;
  MetricsEndpoint holder(other);
  // Port 0 lets the system choose a free port, which the holder then keeps for the whole test, so
  // the exporter is sure to find it taken.
  ASSERT_TRUE(holder.Bind("0").ok());
  const std::string port = std::to_string(holder.port());

  auto counter = StatsRegistry::Instance().Create("/etc/a.conf")->Add("/data/a");
  // Start gives 0 when the exporter never got a port. Its result is read only after WaitReturned
  // confirms that it has come back.
  EXPECT_EQ(run->Start(port), 0);
  ASSERT_TRUE(run->WaitReturned());
  EXPECT_TRUE(run->Returned().ok()) << "a taken port does not end the process";
  EXPECT_TRUE(test::HasLine(log, "ERROR: listen tcp :" + port + ": bind: address already in use")) << log.Text();
  // The rest of the process is untouched: records still count and log lines still go out.
  counter->Uploads.Successes.fetch_add(1);
  EXPECT_EQ(counter->Uploads.Successes.load(), 1);
}

TEST(ExporterIdentity, FirstInterfaceWithAHardwareAddress) {
  // Interfaces with an empty address, such as loopback and tunnels, are skipped, and with none
  // left the identifier is empty. The address is written as lower-case hex pairs of whatever
  // length it has: the eight bytes of "ib0" give eight pairs.
  EXPECT_EQ(InstanceId(test::FakeInterfaces()), kFakeUuid);
  EXPECT_EQ(InstanceId({{1, "lo", {}}, {2, "tun0", {}}}), "");
  EXPECT_EQ(InstanceId({}), "");
  EXPECT_EQ(InstanceId({{7, "ib0", {0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x05}}}), "ab:cd:ef:01:02:03:04:05");
}

TEST(ExporterEndpoint, InvalidPortIsAnError) {
  metrics::Registry reg;
  MetricsEndpoint e(reg);
  // 70000 lies above 65535, the highest TCP port, so Bind reports it as invalid.
  Error err = e.Bind("70000");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "listen tcp: address 70000: invalid port");
}

TEST(ExporterEndpoint, PortIsReleasedWhenTheEndpointGoes) {
  metrics::Registry reg;
  int port = 0;
  {
    MetricsEndpoint unserved(reg);  // bound, never served
    ASSERT_TRUE(unserved.Bind("0").ok());
    port = unserved.port();
    MetricsEndpoint second(reg);
    // Shows that binding alone already holds the port; without this check, the successful bind
    // after the block would prove nothing.
    EXPECT_FALSE(second.Bind(std::to_string(port)).ok());
  }
  // The block has destroyed the first endpoint, which must give up its socket although Serve was
  // never called on it.
  MetricsEndpoint again(reg);
  EXPECT_TRUE(again.Bind(std::to_string(port)).ok());
}

TEST(ExporterEndpoint, ServesIPv4AndIPv6Loopback) {
  metrics::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<metrics::ProcessCollector>()).ok());
  MetricsEndpoint e(reg);
  ASSERT_TRUE(e.Bind("0").ok());
  // Serve blocks until Stop is called, so it needs a thread of its own while this one scrapes.
  std::thread t([&] { (void)e.Serve(); });
  auto v4 = test::Scrape(e.port());
  EXPECT_EQ(v4.status, 200);
  // Skipped on machines without an IPv6 loopback, where the connection could not succeed whatever
  // the endpoint does.
  if (Ipv6LoopbackUsable()) {
    httplib::Client v6("::1", e.port());
    auto r6 = v6.Get("/metrics");
    ASSERT_TRUE(r6);
    EXPECT_EQ(r6->status, 200);
  }
  // Stop has to come before join, which would otherwise wait for a Serve that does not return.
  e.Stop();
  t.join();
}

TEST(ExporterEndpoint, ListenAddressForms) {
  struct Case {
    std::string text;
    bool ok;
    std::string host, port;
  };
  const Case cases[] = {
      {"9988", true, "", "9988"},
      {"127.0.0.1:9988", true, "127.0.0.1", "9988"},
      {"[::1]:9988", true, "::1", "9988"},
      {"localhost:0", true, "localhost", "0"},
      {"off", false, "", ""},
      {"", false, "", ""},
      {":9988", false, "", ""},
      {"127.0.0.1:", false, "", ""},
      {"127.0.0.1:http", false, "", ""},
      {"1.2.3.4:123456", false, "", ""},
  };
  for (const auto& c : cases) {
    ListenAddress a;
    EXPECT_EQ(ParseListenAddress(c.text, &a), c.ok) << c.text;
    // The address is compared only for accepted text; what a refused one leaves in it is not
    // specified here.
    if (!c.ok) continue;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
}

// ADDR:PORT listens on that address alone: the loopback answers, the other addresses do not.
TEST(ExporterEndpoint, AddressAndPortBindsThatAddressOnly) {
  metrics::Registry reg;
  MetricsEndpoint e(reg);
  ASSERT_TRUE(e.Bind("127.0.0.1:0").ok());
  std::thread t([&] { (void)e.Serve(); });
  EXPECT_EQ(test::Scrape(e.port()).status, 200);
  // Every other address of the port is still free.
  MetricsEndpoint other(reg);
  EXPECT_TRUE((other.Bind("127.0.0.2:" + std::to_string(e.port()))).ok()) << "only 127.0.0.1 is taken";
  e.Stop();
  t.join();
}

}  // namespace
// A collector that cannot be registered must end the process, but the exporter only reports
// it: ending the process is the entry's job (no exit from under the other routines).
TEST(ExporterFatal, AFailedRegistrationIsReturned) {
  test::LogCapture log;
  metrics::Registry registry;
  // Occupies the registry with a diagnostic collector, so the one RunExporter registers is refused
  // as a duplicate.
  ASSERT_TRUE(registry.Register(NewDiagnosticCollector("")).ok());
  ExporterHooks hooks;
  hooks.registry = &registry;
  hooks.list_interfaces = [] { return Result<std::vector<platform::NetInterface>>(test::FakeInterfaces()); };
  // Called on this thread, as the failed registration makes it return instead of serving. Unlike a
  // taken port, which is logged and returns success, this error is both logged and returned.
  Error err = RunExporter("0", hooks);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(test::HasLine(log, "ERROR: " + err.message())) << log.Text();
}

}  // namespace vesk
