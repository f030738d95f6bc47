/*
 * Checks which calls AgentRun::Dispatch makes for given Settings, with which arguments and in what
 * order. AgentCalls holds replaceable functions; Recording fills them with lambdas that write one
 * line of text per call into a Recorder, and the tests compare those lines with the expected ones.
 * Calls can arrive from several threads, so the Recorder guards its list with a mutex and lets a
 * test wait for an event. Where exporter events matter, the AgentRun lives in an inner block,
 * because its end joins the exporter thread and only then is the list complete.
 */
#include "vesk/cli/run_vesk.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "vesk/folder/registry.h"

namespace vesk {
namespace {

// Records every call the agent run makes, in the order they happen.
class Recorder {
 public:
  // Wakes every waiter, since waiters may be looking for different prefixes and each has to
  // recount for itself.
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }
  // Waits (bounded) until `n` events starting with `prefix` were recorded.
  bool WaitFor(const std::string& prefix, int n) {
    // The predicate runs before the first sleep too, so events recorded before the call count.
    // After ten seconds without enough of them the result is false, which turns a missing call
    // into a failed expectation instead of a hang.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return CountLocked(prefix) >= n; });
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    return CountLocked(prefix);
  }
  // Returns a copy, so the caller can walk through the list without the lock while other threads
  // still add to it.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  // The caller must hold mu_. Taking it here would lock a non-recursive mutex twice, as WaitFor
  // runs its predicate with the lock held.
  int CountLocked(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : events_)
      if (e.starts_with(prefix)) ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The lambdas keep a reference to rec, so the Recorder must outlive the returned calls and any
// AgentRun built from them; the tests declare it first for that reason. Pause records the wait
// without sleeping, which keeps the tests fast.
AgentCalls Recording(Recorder& rec) {
  AgentCalls c;
  c.Update = [&rec] {
    rec.Add("update");
    return 0;
  };
  c.PurgeDedup = [&rec](const std::string& p, const std::string& f, const std::string& l, const std::string& flag) {
    rec.Add("purge " + p + " " + f + " " + l + " " + flag);
    return 0;
  };
  c.InitPrometheus = [&rec](const std::string& port) { rec.Add("exporter " + port); };
  c.RunConfigFile = [&rec](const std::string& p, const std::string& f, const std::string& l, const std::string& pw) {
    rec.Add("start " + p + " " + f + " " + l + " [" + pw + "]");
  };
  c.Pause = [&rec](std::chrono::seconds d) { rec.Add("pause " + std::to_string(d.count())); };
  return c;
}

Settings ThreeConfigs() {
  Settings s;
  s.ConfigFiles = {"a.conf", "b.conf", "c.conf"};
  s.LogFile = "/tmp/v.log";
  s.LogLevel = "DEBUG";
  return s;
}

TEST(RunVesk, FolderServicesStartThreeSecondsApartAndAreAllWaitedFor) {
  Recorder rec;
  AgentCalls calls = Recording(rec);
  // Each pause checks that the routine it follows has started; routines return only once the
  // last pause has happened, so Dispatch must wait for them.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> returned{0};
  calls.Pause = [&](std::chrono::seconds d) {
    // Counts the pauses before adding its own: with one pause recorded, this is the second, and
    // two starts must have happened by now.
    int pauses = rec.Count("pause");
    EXPECT_TRUE(rec.WaitFor("start", pauses + 1)) << "pause before its routine started";
    rec.Add("pause " + std::to_string(d.count()));
    if (pauses + 1 == 3) {
      // The flag changes under gate_mu so that a routine between testing it and going to sleep
      // cannot miss the notification.
      std::lock_guard<std::mutex> lock(gate_mu);
      open = true;
      gate_cv.notify_all();
    }
  };
  calls.RunConfigFile = [&](const std::string& p, const std::string& f, const std::string& l, const std::string& pw) {
    rec.Add("start " + p + " " + f + " " + l + " [" + pw + "]");
    std::unique_lock<std::mutex> lock(gate_mu);
    // The flag is tested as well as the signal, because the last routine may get here after the
    // gate has opened.
    gate_cv.wait(lock, [&] { return open; });
    ++returned;
  };
  {
    AgentRun run(calls);
    EXPECT_EQ(run.Dispatch(ThreeConfigs()), 0);
    EXPECT_EQ(returned.load(), 3) << "Dispatch returned before every folder service";
  }
  // The exporter reports from its own thread, so its place among the starts and pauses is not
  // fixed. It is left out of the ordered comparison and counted separately.
  std::vector<std::string> folder_events;
  for (const auto& e : rec.Events())
    if (!e.starts_with("exporter")) folder_events.push_back(e);
  EXPECT_EQ(folder_events, (std::vector<std::string>{
                               "start a.conf /tmp/v.log DEBUG []",
                               "pause 3",
                               "start b.conf /tmp/v.log DEBUG []",
                               "pause 3",
                               "start c.conf /tmp/v.log DEBUG []",
                               "pause 3",
                           }));
  // ThreeConfigs sets no port, so 9988 is the default of Settings.
  EXPECT_EQ(rec.Count("exporter 9988"), 1);
  // Until they register their folders, archive deletions wait for all three files.
  EXPECT_EQ(ContainerUsers::Others("d.conf", "/srv", "c").pending,
            (std::vector<std::string>{"a.conf", "b.conf", "c.conf"}));
  // ContainerUsers is reached through static calls and its state outlives this test; without the
  // reset the three pending files would show up in later tests.
  ContainerUsers::ResetForTest();
}

TEST(RunVesk, ExporterStartsOnlyForDecimalPortsAndAddresses) {
  // Address forms start it too; "off" and malformed addresses do not.
  const std::vector<std::pair<std::string, bool>> addresses = {
      {"127.0.0.1:9988", true}, {"[::1]:9988", true}, {"off", false}, {":9988", false}, {"127.0.0.1:x", false}};
  for (const auto& [port, starts] : addresses) {
    Recorder rec;
    Settings s;
    s.ConfigFiles = {"a.conf"};
    s.ExporterPort = port;
    {
      AgentRun run(Recording(rec));
      EXPECT_EQ(run.Dispatch(s), 0);
    }
    EXPECT_EQ(rec.Count("exporter " + port), starts ? 1 : 0) << "[" << port << "]";
  }
  // A sign and leading zeros are allowed, but blanks, fractions, hexadecimal and a number too
  // large for 64 bits are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"9988", true}, {"0", true},    {"+12", true},  {"-1", true},    {"007", true},
      {"", false},    {"abc", false}, {"12a", false}, {"+", false},    {"-", false},
      {" 80", false}, {"80 ", false}, {"1.5", false}, {"0x50", false}, {"99999999999999999999", false},
  };
  for (const auto& [port, starts] : cases) {
    EXPECT_EQ(ParsesAsDecimal(port), starts) << "[" << port << "]";
    Recorder rec;
    Settings s;
    s.ConfigFiles = {"a.conf"};
    s.ExporterPort = port;
    {
      AgentRun run(Recording(rec));
      EXPECT_EQ(run.Dispatch(s), 0);
    }  // joins the exporter thread
    // The bare prefix also catches an exporter started with some other port text. The check below
    // then requires the text to be passed on as written, "007" and not "7".
    EXPECT_EQ(rec.Count("exporter"), starts ? 1 : 0) << "[" << port << "]";
    if (starts) {
      EXPECT_EQ(rec.Count("exporter " + port), 1);
    }
    EXPECT_EQ(rec.Count("start a.conf"), 1);
  }
}

TEST(RunVesk, MaintenanceCommandsRunAloneInOrder) {
  struct Case {
    std::string name;
    Settings settings;
    std::vector<std::string> events;
  };
  // Purge and stat go through the same PurgeDedup call and differ only in the last argument, P or
  // S.
  Settings purge = ThreeConfigs();
  purge.PurgeDedupRequested = true;
  Settings stat = ThreeConfigs();
  stat.StatDedupRequested = true;
  stat.LogLevel = "INFO";
  Settings update;
  update.UpdateRequested = true;
  const std::vector<Case> cases = {
      {"purge",
       purge,
       {"purge a.conf /tmp/v.log DEBUG P", "purge b.conf /tmp/v.log DEBUG P", "purge c.conf /tmp/v.log DEBUG P"}},
      {"stat",
       stat,
       {"purge a.conf /tmp/v.log INFO S", "purge b.conf /tmp/v.log INFO S", "purge c.conf /tmp/v.log INFO S"}},
      {"update", update, {"update"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    {
      AgentRun run(Recording(rec));
      EXPECT_EQ(run.Dispatch(c.settings), 0) << c.name;
    }
    // The whole list is compared, so a start, pause or exporter event next to the maintenance
    // calls would fail the case.
    EXPECT_EQ(rec.Events(), c.events) << c.name;
  }
}

TEST(RunVesk, PurgeOfOneFileEndsBeforeTheNextBegins) {
  Recorder rec;
  AgentCalls calls = Recording(rec);
  // Counts the purges in progress. fetch_add returns the value before adding, so a purge that
  // overlaps another sees 1 instead of 0.
  std::atomic<int> inside{0};
  calls.PurgeDedup = [&](const std::string& p, const std::string&, const std::string&, const std::string&) {
    EXPECT_EQ(inside.fetch_add(1), 0) << p;
    rec.Add("purge " + p);
    inside.fetch_sub(1);
    return 1;  // a failed purge does not change the exit status
  };
  Settings s = ThreeConfigs();
  s.ConfigFiles.resize(2);
  s.PurgeDedupRequested = true;
  AgentRun run(calls);
  EXPECT_EQ(run.Dispatch(s), 0);
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"purge a.conf", "purge b.conf"}));
}

}  // namespace
}  // namespace vesk
