// Upload pieces that need no cluster: job building, MD5 helpers, the segment name prefix, the
// dedup manifest document and the requests-in-flight runner.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"
#include "tests/support/upload_support.h"
#include "vesk/base/format.h"
#include "vesk/base/json_text.h"
#include "vesk/store/dedup_manifest.h"
#include "vesk/store/in_flight.h"
#include "vesk/store/md5.h"
#include "vesk/store/md5_pair.h"
#include "vesk/store/segmented_writer.h"
#include "vesk/store/swift_object.h"

namespace vesk {
namespace {

using test::LogCapture;
using test::LogHas;
using test::TempDir;
using test::WriteFile;

// Each number is different, so a job field filled from the wrong folder field shows up as a wrong
// value. Name and Fullpath differ for the same reason: the job's parentfolder has to be the
// latter.
Folder SampleFolder() {
  Folder f;
  f.Name = "/data/in";
  f.Fullpath = "/real/data/in";
  f.Container = "box";
  f.Segment_container = ".segment_box";
  f.Anchor = 5;
  f.Anchor_upper_bound = 11;
  f.Anchor_lower_bound = 12;
  f.Anchor_divider = 13;
  f.Min_divider = 14;
  f.Max_multiplier = 15;
  f.Buffer_read_size = 16;
  f.Buffer_read_gate = 17;
  f.Slide_window = 18;
  f.Assign_avg = 19;
  return f;
}

TEST(NewSwiftObject, ExpiryAndMetadataHeaders) {
  struct Case {
    std::string expired_after;
    std::vector<std::string> metadata;
    Headers want;
    bool wrong_expiry_logged;
  };
  // 60d is 60 * 86400 = 5184000 seconds. A metadata entry counts only with exactly one colon, so
  // "note" and "url:a:b" are dropped, and blanks around key and value are kept. Of two entries
  // with the same key the later wins. An expiry that cannot be used, "0s" included, is logged and
  // sets no header, but the metadata beside it still goes in.
  const Case cases[] = {
      {"60d", {}, {{"X-Delete-After", "5184000"}}, false},
      {"", {"owner:alice"}, {{"x-object-meta-owner", "alice"}}, false},
      {"", {"note", "url:a:b", " Key : Val "}, {{"x-object-meta- Key ", " Val "}}, false},
      {"", {"k:first", "k:second"}, {{"x-object-meta-k", "second"}}, false},
      {"soon", {"a:b"}, {{"x-object-meta-a", "b"}}, true},
      {"0s", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expired_after);
    LogCapture log;
    Folder f = SampleFolder();
    f.Expired_after = c.expired_after;
    f.Metadata = c.metadata;
    auto headers = std::make_shared<Headers>();
    SwiftObject job = newSwiftObject("/etc/vesk.conf", f, 1000, "a/b.txt", "/real/data/in/a/b.txt", headers);
    EXPECT_EQ(*headers, c.want);
    EXPECT_EQ(job.headers, headers);  // the job shares the caller's map
    EXPECT_EQ(LogHas(log, "Wrong value in `expired_after`, please try `10s`, `10m` or `1h`"), c.wrong_expiry_logged);
  }
}

TEST(NewSwiftObject, FieldsAndChunkingParameters) {
  Folder f = SampleFolder();
  for (bool dedup : {false, true}) {
    // A divider of 0 selects the built-in chunking parameters, but only for a dedup job. Without
    // dedup the folder's values are copied as they are, 0 included, so all four combinations are
    // needed.
    for (uint64_t divider : {13u, 0u}) {
      SCOPED_TRACE(std::to_string(dedup) + "/" + std::to_string(divider));
      f.Anchor_divider = divider;
      SwiftObject job = newSwiftObject("/etc/vesk.conf", f, 4096, "a/b.txt", "/real/data/in/a/b.txt",
                                       std::make_shared<Headers>(), dedup);
      EXPECT_EQ(job.dedup_enabled, dedup);
      EXPECT_EQ(job.configpath, "/etc/vesk.conf");
      EXPECT_EQ(job.parentfolder, "/real/data/in");
      EXPECT_EQ(job.container, "box");
      EXPECT_EQ(job.seg_container, ".segment_box");
      EXPECT_EQ(job.seg_size, 4096u);
      EXPECT_EQ(job.objectname, "a/b.txt");
      EXPECT_EQ(job.filepath, "/real/data/in/a/b.txt");
      const DeduperPara& p = job.dedup_param;
      // The whole set is replaced, not just the divider: none of the folder's 5 to 19 may come
      // through. The bounds are 1 MiB and 512 MiB, the read buffer 1 GiB with its gate at 512 MiB.
      if (dedup && divider == 0) {
        DeduperPara builtin = BuiltinDeduperPara();
        EXPECT_EQ(p.Anchor, 0u);
        EXPECT_EQ(p.AnchorUpperBound, 536870912u);
        EXPECT_EQ(p.AnchorLowerBound, 1048576u);
        EXPECT_EQ(p.AnchorDivider, 128u);
        EXPECT_EQ(p.MinDivider, builtin.MinDivider);
        EXPECT_EQ(p.MaxMultiplier, builtin.MaxMultiplier);
        EXPECT_EQ(p.BufferRead, 1073741824u);
        EXPECT_EQ(p.BufferGate, 536870912u);
        EXPECT_EQ(p.SlideWindow, 64);
        EXPECT_EQ(p.AssignAvg, 0u);
      } else {
        EXPECT_EQ(p.Anchor, 5u);
        EXPECT_EQ(p.AnchorUpperBound, 11u);
        EXPECT_EQ(p.AnchorLowerBound, 12u);
        EXPECT_EQ(p.AnchorDivider, divider);
        EXPECT_EQ(p.MinDivider, 14u);
        EXPECT_EQ(p.MaxMultiplier, 15u);
        EXPECT_EQ(p.BufferRead, 16u);
        EXPECT_EQ(p.BufferGate, 17u);
        EXPECT_EQ(p.SlideWindow, 18);
        EXPECT_EQ(p.AssignAvg, 19u);
      }
    }
  }
}

TEST(Md5, FilesAndBlocks) {
  TempDir dir;
  // Five bytes more than one 8 MiB block, so the file's digest has to carry on from a full block
  // into a short one. The pattern is fixed because the expected digest is written out below.
  std::string big(8388608 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + 3) & 255);
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {big, "42bbd0dc0791faf71b087aaf8cde3669"},  // more than one 8 MiB block
  };
  for (const Case& c : cases) {
    WriteFile(dir / "f", c.content);
    EXPECT_EQ(get_md5(dir / "f"), c.want);
    EXPECT_EQ(get_md5_from_bytes(c.content), c.want);
  }
}

TEST(Md5, FailuresGiveEmptyTextAndTheirLines) {
  TempDir dir;
  {
    LogCapture log;
    EXPECT_EQ(get_md5(dir / "missing"), "");
    EXPECT_TRUE(LogHas(log, "Unable to open file (" + (dir / "missing") + ")!"));
  }
  {
    LogCapture log;  // only regular files are opened
    EXPECT_EQ(get_md5(dir.path()), "");
    EXPECT_TRUE(LogHas(log, "Unable to open file (" + dir.path() + ")!"));
  }
}

// The pair's two digests equal single-pass digests of the whole stream and of its tail since
// the restart, for aligned and unaligned restarts, any piece sizes, and every block routine the
// processor can run.
TEST(Md5Pair, MatchesOneDigestPerStream) {
  const std::string data = test::PseudoRandomBytes(300000, 11);
  struct Case {
    size_t size;
    size_t restart;  // position of RestartSecond()
    size_t piece;    // bytes per Update
  };
  // MD5 works on 64-byte blocks and appends a marker byte and an 8-byte length. 55 bytes just fit
  // into one block with these, 56 need a second, hence the sizes around 64. Restarts at 100, 1000
  // or 4095 fall inside a block, so the two digests are then at different places in their blocks.
  const Case cases[] = {
      {0, 0, 1},
      {1, 0, 1},
      {55, 0, 7},
      {56, 0, 56},
      {64, 0, 64},
      {65, 64, 3},
      {1000, 128, 100},
      {1000, 100, 64},
      {4096, 4095, 4096},
      {65536, 0, 65536},
      {300000, 65536, 16384},
      {300000, 1000, 6000},
      {300000, 299999, 1 << 20},
      {130, 130, 13},
  };
  const std::vector<std::string> kernels = Md5PairKernels();
  ASSERT_NE(std::find(kernels.begin(), kernels.end(), "scalar"), kernels.end());
  for (const std::string& kernel : kernels) {
    Md5PairUseKernelForTest(kernel);
    ASSERT_EQ(std::string(Md5PairKernel()), kernel);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.restart) + "/" + std::to_string(c.piece) + " " +
                   kernel);
      Md5Pair pair;
      for (size_t pos = 0; pos < c.size;) {
        // A piece never reaches across the restart, which can only happen between two updates. For
        // size 1000, restart 100 and piece 64 the ends are 64, 100, 164 and so on; once the
        // restart is passed only the size limits a piece.
        size_t end = std::min({c.size, pos + c.piece, pos < c.restart ? c.restart : c.size});
        pair.Update(data.data() + pos, end - pos);
        pos = end;
        if (pos == c.restart) pair.RestartSecond();
      }
      // Covers a restart at the very end, where the second digest must be that of no bytes. For an
      // empty stream the loop does not run at all; for 130/130 the loop has already restarted, and
      // doing so again changes nothing. A restart at 0 in a longer stream needs no call, as both
      // digests then cover everything.
      if (c.restart >= c.size) pair.RestartSecond();
      const std::string whole = data.substr(0, c.size);
      EXPECT_EQ(pair.FirstHex(), get_md5_from_bytes(whole));
      EXPECT_EQ(pair.SecondHex(), get_md5_from_bytes(c.restart >= c.size ? "" : whole.substr(c.restart)));
      // A copy is a snapshot: feeding the original does not change it.
      Md5Pair copy = pair;
      pair.Update("x", 1);
      EXPECT_EQ(copy.FirstHex(), get_md5_from_bytes(whole));
    }
  }
  Md5PairUseKernelForTest("");
}

TEST(SegmentPrefix, NameBytesRandomAndEmptySha1InHex) {
  unsigned char random[32];
  for (int i = 0; i < 32; ++i) random[i] = static_cast<unsigned char>(i);
  // "ab" is 6162 in hex, and the slash goes in after the first three digits, which gives 616/2.
  // The 32 random bytes follow directly as 64 digits, then the 40 digits of the SHA-1 of empty
  // input.
  EXPECT_EQ(SegmentedWriter::MakePrefix("ab", random, 1024),
            "segments/616/2000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(SegmentPrefix, LongNamesStayWithinTheClusterLimit) {
  unsigned char random[32] = {};
  const std::string name(1000, 'x');
  std::string prefix = SegmentedWriter::MakePrefix(name, random, 1024);
  std::string segment = prefix + "/0000000000000001";
  EXPECT_LE(segment.size(), 1024u);
  // The name is cut by whole bytes, two hex digits each, so one character of the limit can stay
  // unused. Without the name, 131 characters are taken: 9 for "segments/", 1 for the inner slash,
  // 64 + 40 for the hex texts and 17 for the number. Of the remaining 893, 446 bytes fill 892,
  // which makes 1023.
  EXPECT_GE(segment.size(), 1023u);  // as much of the name as fits
  EXPECT_EQ(prefix.substr(0, 13), "segments/787/");
  // A short name is kept whole.
  EXPECT_EQ(SegmentedWriter::MakePrefix("x", random, 1024).size(), 9 + 3 + 1 + 2 + 64 + 40 - 3);
}

TEST(DedupManifestDocument, CompactKeysInOrder) {
  EXPECT_EQ(EncodeDedupManifest({}), "[]");
  // The second entry has size 0: an empty chunk is written with its size like any other and not
  // left out.
  std::vector<DedupManifest> entries = {
      {".segment_box/0cc175b9c0f1b6a831c399e269772661", "0cc175b9c0f1b6a831c399e269772661", 1},
      {".segment_box/d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e", 0},
  };
  EXPECT_EQ(
      EncodeDedupManifest(entries),
      R"([{"path":".segment_box/0cc175b9c0f1b6a831c399e269772661","etag":"0cc175b9c0f1b6a831c399e269772661","size_bytes":1},)"
      R"({"path":".segment_box/d41d8cd98f00b204e9800998ecf8427e","etag":"d41d8cd98f00b204e9800998ecf8427e","size_bytes":0}])");
}

TEST(DedupManifestDocument, TextEscapes) {
  // Besides what JSON demands, <, > and & are escaped too. The cases below add that valid UTF-8
  // stays as it is, that a byte which is not UTF-8 becomes U+FFFD, and that the line separator
  // U+2028 is escaped.
  EXPECT_EQ(JsonQuote("a<b>&\"\\\n\t\x01"), R"("a\u003cb\u003e\u0026\"\\\n\t\u0001")");
  EXPECT_EQ(JsonQuote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(JsonQuote("bad\xFFz"), R"("bad\ufffdz")");
  EXPECT_EQ(JsonQuote("\xE2\x80\xA8"), R"("\u2028")");
}

TEST(SwiftObjectPut, UnreadableFileFailsBeforeAnyRequest) {
  TempDir dir;
  Folder f = SampleFolder();
  SwiftObject job = newSwiftObject("/etc/vesk.conf", f, 100, "gone.txt", dir / "gone.txt", std::make_shared<Headers>());
  LogCapture log;
  // The connection is a default one, set up for no cluster, so -1 alone could have other causes.
  // The log line checked next ties the failure to opening the file.
  EXPECT_EQ(job.Put(Connection()), -1);
  EXPECT_TRUE(LogHas(log, "Unable to open: " + (dir / "gone.txt")));
}

// Every announced index runs once, at most `in_flight` at once and on slots below it, while
// the producer never gets more than `look_ahead` indices ahead of those started.
TEST(RunInFlight, RunsWhatTheProducerFindsWithinBothBounds) {
  struct Case {
    int in_flight;
    size_t look_ahead;
    size_t count;
  } cases[] = {{8, 16, 60}, {3, 2, 25}, {1, 1, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_flight);
    std::mutex mu;
    std::vector<int> runs(c.count, 0);
    std::set<int> slots;
    int now = 0, most = 0;
    size_t started = 0, ahead = 0;
    Error result = RunInFlight(
        c.in_flight, c.look_ahead,
        [&](InFlightFeed& feed) {
          for (size_t i = 0; i < c.count; ++i) {
            if (!feed.Add()) return Error(ErrorCode::kUnknown, "stopped");
            std::lock_guard<std::mutex> lock(mu);
            // An index is announced before its task can start, so `started` is at most i + 1 and
            // the unsigned difference cannot wrap.
            ahead = std::max(ahead, i + 1 - started);
          }
          return Error();
        },
        [&](size_t index, int slot) {
          {
            std::lock_guard<std::mutex> lock(mu);
            ++started;
            ++runs[index];
            slots.insert(slot);
            most = std::max(most, ++now);
          }
          // Slept without the lock, so that tasks can overlap. Holding `mu` here would run them
          // one after another, and `most` could not reach the 2 expected below.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          std::lock_guard<std::mutex> lock(mu);
          --now;
          return Error();
        });
    EXPECT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(runs, std::vector<int>(c.count, 1));
    EXPECT_LE(most, c.in_flight);
    EXPECT_GE(*slots.begin(), 0);
    EXPECT_LT(*slots.rbegin(), c.in_flight);
    // The slots are added to the look-ahead because a task may have been taken up by a slot but
    // not yet have counted itself in `started`. For 8 slots and a look-ahead of 16 the limit is
    // 24.
    EXPECT_LE(ahead, c.look_ahead + static_cast<size_t>(c.in_flight));
    if (c.in_flight > 1) {
      // Only some overlap is demanded, not the full number of slots, since how many tasks run at
      // the same moment depends on the scheduler.
      EXPECT_GE(most, 2);
    }
  }
}

// The first failure ends the run: the producer's next Add answers false and the result is that
// failure. A producer's own failure is the result when no task failed.
TEST(RunInFlight, TheFirstFailureEndsTheRun) {
  std::atomic<size_t> ran{0};
  size_t added = 0;
  bool refused = false;
  Error result = RunInFlight(
      4, 4,
      [&](InFlightFeed& feed) {
        for (size_t i = 0; i < 1000; ++i) {
          // The producer has to look at the answer of Add, as this is how it learns that a task
          // has failed. It returns an error of another kind here, so the check for a conflict
          // below shows that the task's failure wins over the producer's.
          if (!feed.Add()) {
            refused = true;
            return Error(ErrorCode::kUnknown, "producer stopped");
          }
          ++added;
        }
        return Error();
      },
      [&](size_t index, int) {
        ran.fetch_add(1);
        if (index == 5) return Error(ErrorCode::kConflict, "chunk 5 failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Error();
      });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(result.IsConflict()) << result.message();
  EXPECT_LT(added, 1000u);
  // Fewer may have run than were added, because tasks still waiting when the run ends need not
  // start. The same goes for the five tasks of the second run, hence the upper bound there.
  EXPECT_LE(ran.load(), added);

  // A producer's own failure, with every task fine.
  std::atomic<size_t> tasks{0};
  Error produced = RunInFlight(
      2, 8,
      [&](InFlightFeed& feed) {
        for (int i = 0; i < 5; ++i)
          if (!feed.Add()) return Error(ErrorCode::kUnknown, "refused");
        return Error(ErrorCode::kIo, "read failed");
      },
      [&](size_t, int) {
        tasks.fetch_add(1);
        return Error();
      });
  EXPECT_TRUE(produced.IsIo()) << produced.message();
  EXPECT_LE(tasks.load(), 5u);
}

}  // namespace
}  // namespace vesk
