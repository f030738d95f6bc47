// Scrapes running at the same time as each other, as counter changes and as drivers adding
// configuration files and folders. Under ThreadSanitizer this shows any unguarded access.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/stats_exporter_fixture.h"
#include "tests/support/stats_log_lines.h"
#include "tests/support/stats_scrape.h"
#include "vesk/stats/metrics.h"
#include "vesk/stats/statistic.h"

namespace vesk {
namespace {

// "name{labels} value" or "name value", the value a number.
bool WellFormedSample(const std::string& line) {
  auto space = line.rfind(' ');
  if (space == std::string::npos || space == 0) return false;
  auto brace = line.find('{');
  if (brace != std::string::npos && line[space - 1] != '}') return false;
  char* end = nullptr;
  std::strtod(line.c_str() + space + 1, &end);
  return end != line.c_str() + space + 1 && *end == '\0';
}

TEST(ExporterRace, ScrapesWhileCountersChangeAndRecordsAreAdded) {
  StatsRegistry::Instance().ClearForTest();
  test::LogCapture log;
  auto shared = StatsRegistry::Instance().Create("/etc/base.conf")->Add("/data/base");
  shared->SetIdentity("/data/base", "base", 4);

  test::ExporterRun run;
  int port = run.Start();
  ASSERT_GT(port, 0);

  constexpr int kWriters = 4;
  constexpr int kScrapers = 3;
  constexpr int kScrapes = 10;
  constexpr int kRecordsPerWriter = kScrapers * kScrapes;
  // Writers run until the last scrape is done, so every scrape meets changing counters and
  // folders being added.
  std::atomic<bool> scrapes_done{false};
  std::atomic<int64_t> rounds{0}, added{0};
  std::atomic<int> scrapes_begun{0};
  std::vector<std::thread> writers, scrapers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto dir = StatsRegistry::Instance().Create("/etc/w" + std::to_string(w) + ".conf");
      int mine = 0, seen = 0;
      for (int64_t i = 0; !scrapes_done.load(); ++i) {
        shared->Triggers.User.fetch_add(1);
        shared->InQueue.fetch_add(1);
        shared->DecrementInQueue();
        shared->Transmission.TotalBytes.fetch_add(10);
        shared->DeduperCalc.RunSeconds.store(static_cast<double>(i) * 0.5);
        rounds.fetch_add(1);
        // A new folder whenever another scrape begins, so insertions meet running scrapes.
        if (int begun = scrapes_begun.load(); begun != seen && mine < kRecordsPerWriter) {
          seen = begun;
          std::string path = "/data/w" + std::to_string(w) + "/" + std::to_string(mine);
          auto rec = dir->Add(path);
          rec->SetIdentity(path, "c" + std::to_string(w) + "_" + std::to_string(mine), 1);
          rec->HTTPRequests.PUT.fetch_add(1);
          ++mine;
          added.fetch_add(1);
        }
        if (i % 32 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));  // leave the scrapes CPU
      }
    });
  }
  std::atomic<int> bad{0};
  for (int s = 0; s < kScrapers; ++s) {
    scrapers.emplace_back([&] {
      for (int i = 0; i < kScrapes; ++i) {
        scrapes_begun.fetch_add(1);
        auto res = test::Scrape(port);
        if (res.status != 200) {
          ++bad;
          continue;
        }
        std::istringstream in(res.body);
        for (std::string line; std::getline(in, line);)
          if (line[0] != '#' && !WellFormedSample(line)) ++bad;
      }
    });
  }
  for (auto& t : scrapers) t.join();
  scrapes_done = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad.load(), 0);

  // Once the writers stopped, a scrape shows their final values and every added folder.
  auto res = test::Scrape(port);
  ASSERT_EQ(res.status, 200);
  std::string u = std::string(",uuid=\"") + test::kFakeUuid + "\"}";
  EXPECT_NE(res.body.find("vesk_diagnostic_triggers_total{container=\"base\",type=\"user\"" + u + " " +
                          metrics::FormatValue(static_cast<double>(rounds.load())) + "\n"),
            std::string::npos);
  EXPECT_NE(res.body.find("vesk_diagnostic_proccessing_total{container=\"base\",type=\"inqueue\"" + u + " 0\n"),
            std::string::npos);
  EXPECT_NE(res.body.find("vesk_folder_transmission_total{container=\"base\",name=\"bytes\"" + u + " " +
                          metrics::FormatValue(static_cast<double>(rounds.load() * 10)) + "\n"),
            std::string::npos);
  size_t settings = 0;
  for (size_t at = 0; (at = res.body.find("\nvesk_diagnostic_settings{", at)) != std::string::npos; ++at) ++settings;
  EXPECT_EQ(settings, static_cast<size_t>(1 + added.load()));
  run.Stop();
  StatsRegistry::Instance().ClearForTest();
}

}  // namespace
}  // namespace vesk
