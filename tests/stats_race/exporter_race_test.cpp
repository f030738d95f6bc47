// Scrapes running at the same time as each other, as counter changes and as drivers adding
// configuration files and folders. Under ThreadSanitizer this shows any unguarded access.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/stats_exporter_fixture.h"
#include "tests/support/stats_log_capture.h"
#include "tests/support/stats_scrape.h"
#include "vesk/stats/statistic.h"

namespace vesk {
namespace {

TEST(ExporterRace, ScrapesWhileCountersChangeAndRecordsAreAdded) {
  StatsRegistry::Instance().ClearForTest();
  testing::LogCapture log;
  auto shared = StatsRegistry::Instance().Create("/etc/base.conf")->Add("/data/base");
  shared->SetIdentity("/data/base", "base", 4);

  testing::ExporterRun run;
  int port = run.Start();
  ASSERT_GT(port, 0);

  constexpr int kWriters = 4;
  constexpr int kRounds = 2000;
  constexpr int kScrapers = 3;
  constexpr int kScrapes = 15;
  std::atomic<bool> writers_done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      auto dir = StatsRegistry::Instance().Create("/etc/w" + std::to_string(w) + ".conf");
      for (int i = 0; i < kRounds; ++i) {
        shared->Triggers.User.fetch_add(1);
        shared->InQueue.fetch_add(1);
        shared->DecrementInQueue();
        shared->Transmission.TotalBytes.fetch_add(10);
        shared->DeduperCalc.RunSeconds.store(i * 0.5);
        if (i % 200 == 0) {
          std::string path = "/data/w" + std::to_string(w) + "/" + std::to_string(i);
          auto rec = dir->Add(path);
          rec->SetIdentity(path, "c" + std::to_string(w) + "_" + std::to_string(i), 1);
          rec->HTTPRequests.PUT.fetch_add(1);
        }
      }
    });
  }
  std::atomic<int> bad{0};
  std::regex sample(R"(^[a-z_]+(\{[^}]*\})? [-+0-9.e]+(Inf)?$)");
  for (int s = 0; s < kScrapers; ++s) {
    threads.emplace_back([&] {
      for (int i = 0; i < kScrapes; ++i) {
        auto res = testing::Scrape(port);
        if (res.status != 200) {
          ++bad;
          continue;
        }
        std::istringstream in(res.body);
        for (std::string line; std::getline(in, line);)
          if (line[0] != '#' && !std::regex_match(line, sample)) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);

  // Once the writers stopped, a scrape shows their final values and every added folder.
  auto res = testing::Scrape(port);
  ASSERT_EQ(res.status, 200);
  std::string u = std::string(",uuid=\"") + testing::kFakeUuid + "\"}";
  EXPECT_NE(res.body.find("vesk_diagnostic_triggers_total{container=\"base\",type=\"user\"" + u + " " +
                          std::to_string(kWriters * kRounds) + "\n"),
            std::string::npos);
  EXPECT_NE(res.body.find("vesk_diagnostic_proccessing_total{container=\"base\",type=\"inqueue\"" + u + " 0\n"),
            std::string::npos);
  EXPECT_NE(res.body.find("vesk_folder_transmission_total{container=\"base\",name=\"bytes\"" + u + " " +
                          std::to_string(kWriters * kRounds * 10) + "\n"),
            std::string::npos);
  size_t settings = 0;
  for (size_t at = 0; (at = res.body.find("\nvesk_diagnostic_settings{", at)) != std::string::npos; ++at) ++settings;
  EXPECT_EQ(settings, 1u + kWriters * (kRounds / 200));
  run.Stop();
  StatsRegistry::Instance().ClearForTest();
}

}  // namespace
}  // namespace vesk
