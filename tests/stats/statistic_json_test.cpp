/*
 * Pins the two renderings of a Statistic record: the JSON document and the debug log dump. Fill
 * loads a record with known counters, and both golden tests compare its output whole, so a changed
 * key, order or column width shows up. The other tests cover a fresh record, number formatting,
 * folder names with awkward bytes, and a value JSON cannot hold. LogCapture objects are created
 * before the call under test, with the level that decides whether debug lines appear.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/stats_log_lines.h"
#include "vesk/stats/statistic.h"

namespace vesk {
namespace {

// A record with a distinct value in every counter.
void Fill(Statistic& s) {
  // The angle brackets, ampersand and quotes are there for the JSON escaping; the dump prints the
  // same name unchanged.
  s.SetIdentity("/data/<scans>&\"x\"", "scans", 4);
  s.LocalFiles = 12;
  s.RemoteObjects = 11;
  s.Triggers.User = 3;
  s.Triggers.Checker = 7;
  s.InQueue = 2;
  s.InProgress.SLO = 1;
  s.InProgress.Single = 2;
  s.InProgress.MD5calc = 3;
  s.Uploads.Successes = 40;
  s.Uploads.Failures = 2;
  s.Uploads.Disregard = 1;
  // The largest unsigned 64-bit value. It has to be printed as an integer, since a detour through
  // a double would round it to 2^64 and change the last digits.
  s.Transmission.TotalBytes = 18446744073709551615ULL;
  s.Transmission.TotalRequests = 44;
  s.Transmission.TotalSeconds = 17;
  s.DeduperCalc.RunBuffers = 2;
  s.DeduperCalc.RunChunks = 300;
  s.DeduperCalc.RunBytes = 987654321;
  // A fraction shows how the outputs differ: the JSON keeps 2.5, while the dump prints whole
  // seconds, here 2.
  s.DeduperCalc.RunSeconds = 2.5;
  s.DedupUploads.TotalManifests = 1;
  s.DedupUploads.TotalSegments = 2;
  s.DedupUploads.TotalBytes = 3;
  s.DedupUploads.UploadedManifests = 5;
  s.DedupUploads.UploadedSegments = 6;
  s.DedupUploads.UploadedBytes = 7;
  s.DedupUploads.OrigTotalBytes = 8;
  s.DedupUploads.OrigTotalSegments = 9;
  s.DedupUploads.DuplicatedSegments = 10;
  s.HTTPRequests.GET = 5;
  s.HTTPRequests.PUT = 6;
  s.HTTPRequests.HEAD = 8;
}

TEST(StatisticJson, GoldenDocument) {
  Statistic s;
  Fill(s);
  EXPECT_EQ(s.Json(), R"({"folder":"/data/\u003cscans\u003e\u0026\"x\"","container":"scans","workers":4,"local":12,)"
                      R"("remote":11,"triggers":{"user":3,"vesk":7},"inqueue":2,"inprogress":{"slo":1,"single":2,)"
                      R"("md5calc":3},"uploads":{"successes":40,"failures":2,"disregard":1},"transmission":)"
                      R"({"total_bytes":18446744073709551615,"total_requests":44,"total_seconds":17},"dedupercalc":)"
                      R"({"total_buffers":2,"total_chunks":300,"total_bytes":987654321,"total_seconds":2.5},)"
                      R"("dedupuploads":{"total_manifests":1,"total_segments":2,"total_bytes":3,"total_seconds":0,)"
                      R"("uploaded_manifests":5,"uploaded_segments":6,"uploaded_bytes":7,"original_total_bytes":8,)"
                      R"("original_total_segments":9,"duplicated_segments":10},"requests":{"GET":5,"PUT":6,"POST":0,)"
                      R"("HEAD":8}})");
}

TEST(StatisticJson, FreshFolderRecordReadsZeroButOnePut) {
  Statistic s;
  s.HTTPRequests.PUT.fetch_add(1);  // the container creation
  EXPECT_EQ(s.Json(), R"({"folder":"","container":"","workers":0,"local":0,"remote":0,"triggers":{"user":0,"vesk":0},)"
                      R"("inqueue":0,"inprogress":{"slo":0,"single":0,"md5calc":0},"uploads":{"successes":0,)"
                      R"("failures":0,"disregard":0},"transmission":{"total_bytes":0,"total_requests":0,)"
                      R"("total_seconds":0},"dedupercalc":{"total_buffers":0,"total_chunks":0,"total_bytes":0,)"
                      R"("total_seconds":0},"dedupuploads":{"total_manifests":0,"total_segments":0,"total_bytes":0,)"
                      R"("total_seconds":0,"uploaded_manifests":0,"uploaded_segments":0,"uploaded_bytes":0,)"
                      R"("original_total_bytes":0,"original_total_segments":0,"duplicated_segments":0},)"
                      R"("requests":{"GET":0,"PUT":1,"POST":0,"HEAD":0}})");
}

TEST(StatisticJson, RunSecondsInShortestFormThatReadsBack) {
  // Plain digits are used from 0.000001 up to below 1e21, exponents outside that range and without
  // zero padding: 1e-7, not 1e-07 as a padded form would have it.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},
      {5, "5"},
      {123456789.125, "123456789.125"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
  };
  for (auto& c : cases) {
    Statistic s;
    s.DeduperCalc.RunSeconds = c.v;
    std::string doc = s.Json();
    // Transmission has requests after its bytes, so it does not match this key. Dedupuploads does
    // match but comes later in the document, and find returns the first hit, the one in
    // dedupercalc.
    std::string key = R"("total_bytes":0,"total_seconds":)";
    auto at = doc.find(key);
    ASSERT_NE(at, std::string::npos) << doc;
    // The seconds are the last member of their object, so the number runs from the end of the key
    // to the next closing brace.
    EXPECT_EQ(doc.substr(at + key.size(), doc.find('}', at) - at - key.size()), c.text);
    // Exact comparison is intended: the shortest form must still parse to the identical double.
    EXPECT_EQ(nlohmann::json::parse(doc)["dedupercalc"]["total_seconds"].get<double>(), c.v);
  }
}

TEST(StatisticJson, AnyFolderNameGivesValidJson) {
  // File names may hold control characters and bytes that are not UTF-8.
  Statistic s;
  // Two bytes are invalid UTF-8: 0xff, and 0xc3, which needs a continuation byte but is followed
  // by "(". Each becomes one U+FFFD and the bracket survives. The tail is U+2028, which is
  // escaped, and a valid two-byte letter, which stays as it is.
  std::string name = std::string("/d/a\x01\tb\n\\\xff\xc3(") + "\xe2\x80\xa8" + "\xc3\xa9";
  s.SetIdentity(name, "c", 1);
  std::string doc = s.Json();
  // The letter's bytes sit in an ordinary literal because a raw string does not interpret hex
  // escapes.
  EXPECT_NE(doc.find(R"("folder":"/d/a\u0001\tb\n\\\ufffd\ufffd(\u2028)"
                     "\xc3\xa9"
                     R"(")"),
            std::string::npos)
      << doc;
  auto parsed = nlohmann::json::parse(doc);
  EXPECT_EQ(parsed["folder"].get<std::string>(), "/d/a\x01\tb\n\\\xef\xbf\xbd\xef\xbf\xbd(\xe2\x80\xa8\xc3\xa9");
}

TEST(StatisticJson, NotANumberCannotBeEncoded) {
  test::LogCapture log("debug");
  Statistic s;
  s.DeduperCalc.RunSeconds = std::numeric_limits<double>::quiet_NaN();
  // JSON has no NaN, so the whole document is given up: the caller gets an empty string and the
  // reason goes to the debug log.
  EXPECT_EQ(s.Json(), "");
  EXPECT_TRUE(test::HasLine(log, "DEBUG: json: unsupported value: NaN")) << log.Text();
}

TEST(StatisticDump, ThirteenLinesAtDebugLevel) {
  test::LogCapture log("debug");
  Statistic s;
  Fill(s);
  s.Dump();
  // Pairs such as 5/1 are uploaded over total. The second Transmission line shows the DeduperCalc
  // figures. Numbers are right-aligned in fixed columns, and the 20-digit byte count overruns its
  // column without being cut.
  std::vector<std::string> want = {
      "DEBUG:           Folder: /data/<scans>&\"x\"",
      "DEBUG:        Container: scans",
      "DEBUG:            Local:           12 files",
      "DEBUG:           Remote:           11 objects",
      "DEBUG:     Trigger jobs:            3 by User,              7 by Vesk",
      "DEBUG:    Jobs in queue:            2 objects",
      "DEBUG: Jobs in progress:            1 SLOs,                 2 objects,             3 MD5 calculation",
      "DEBUG:    Jobs uploaded:           40 successes,            2 failures,            1 disregard",
      "DEBUG:     Transmission: 18446744073709551615 bytes,           44 requests,           17 seconds",
      "DEBUG:     Transmission:            2 buffers,          300 chunks,    987654321 bytes,            2 seconds",
      "DEBUG:   Dedup uploaded: 5/1 manifests, 6/2 segments, 10 duplicated, 7/3 bytes,  0 seconds ",
      "DEBUG:   Dedup uploaded: 9 original total segments, 8 original total bytes",
      "DEBUG:         Requests: 5 GET, 6 PUT, 0 POST, 8 HEAD",
  };
  EXPECT_EQ(test::TaggedLines(log), want);
}

TEST(StatisticDump, NothingAtInfoLevel) {
  test::LogCapture log("info");
  Statistic s;
  Fill(s);
  s.Dump();
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace vesk
