// HTTP layer: escaping, content types, body streaming and time limits against a local server.
#include "vesk/store/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "tests/support/swift_support.h"

namespace vesk {
namespace {

using test::FakeServer;
using test::Gate;
using test::TempDir;

// Slashes separate path segments and stay as they are, while other bytes that would end or alter
// the path are escaped. Text outside ASCII is escaped byte by byte from its UTF-8 form: "ü" is the
// two bytes C3 BC and gives "%C3%BC". A percent sign becomes "%25", so escaping a path twice
// changes it again. The NUL case passes its length, 5, because a std::string made from the bare
// literal would stop after "nul".
TEST(Escape, PathKeepsSlashesAndEncodesTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/name.txt", "plain/name.txt"},
      {"with blank", "with%20blank"},
      {"q?x#y%z", "q%3Fx%23y%25z"},
      {"ü", "%C3%BC"},
      {"日", "%E6%97%A5"},
      {"a+b&c=d;e:f@g$h,i!j'k(l)m*n~o-p_q.r", "a+b&c=d;e:f@g$h,i!j'k(l)m*n~o-p_q.r"},
      {"tab\tnl\n\"<>\\^`{|}", "tab%09nl%0A%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("nul\0x", 5), "nul%00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathEscape(c.in), c.out) << c.in;
}

// Unlike a path, a query value has its slashes, "&", "=" and "+" escaped, since they would
// otherwise split the value or read as a blank. A blank becomes "%20", never "+", and a real plus
// becomes "%2B".
TEST(Escape, QueryEncodesEverythingButUnreserved) {
  EXPECT_EQ(PercentEncode("obj-0999"), "obj-0999");
  EXPECT_EQ(PercentEncode("a b/c?d&e=f#g%h+i"), "a%20b%2Fc%3Fd%26e%3Df%23g%25h%2Bi");
  EXPECT_EQ(PercentEncode("ü~._-"), "%C3%BC~._-");
}

// The extension is what follows the last dot of the last path segment, whatever its case:
// "archive.tar.gz" counts as "gz", and the dot in "dir.txt/no-extension" belongs to the directory.
// An empty or unknown extension gives application/octet-stream.
TEST(ContentType, FromTheExtensionWithFallback) {
  struct Case {
    std::string name, type;
  } cases[] = {
      {"report.txt", "text/plain"},
      {"dir.d/photo.JPG", "image/jpeg"},
      {"a/b/page.html", "text/html"},
      {"archive.tar.gz", "application/gzip"},
      {"no-extension", "application/octet-stream"},
      {"dir.txt/no-extension", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"weird.nosuchext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.name), c.type) << c.name;
}

// The second assignment must find the first entry and replace its value, so one entry remains and
// any spelling reads "6".
TEST(Headers, NamesCompareWithoutCase) {
  Headers h;
  h["Content-Length"] = "5";
  h["content-length"] = "6";
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h["CONTENT-LENGTH"], "6");
}

// Only http and https, for the request and its redirects: a URL from a catalogue or an answer
// never reads a local file nor speaks another protocol.
TEST(HttpDo, OnlyHttpAndHttps) {
  TempDir dir;
  test::WriteFile(dir / "local.txt", "local file");
  FakeServer server;
  server.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file://" + (dir / "local.txt"));
  });
  server.Start();
  // The first URL asks for the file directly, the second gets there through the redirect, so both
  // the first protocol and that of the redirect target are checked.
  for (const std::string& url : {"file://" + (dir / "local.txt"), server.url() + "/moved"}) {
    HttpRequest req;
    req.url = url;
    req.follow_redirects = true;
    auto r = HttpDo(req);
    // Either outcome is fine, an error or the 302 itself handed back, as long as the file's text
    // does not come through. The value is only touched when the result is ok.
    EXPECT_FALSE(r.ok() && r.value().body == "local file") << url;
    if (r.ok()) {
      EXPECT_EQ(r.value().status, 302) << url;
    }
  }
}

TEST(HttpDo, StreamsAFileRangeAndReportsEveryByte) {
  FakeServer fake;
  std::mutex mu;  // guards received and length_header, written on the server's thread
  std::string received;
  std::string length_header;
  fake.server().Put("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    received = req.body;
    length_header = req.get_header_value("Content-Length");
    res.status = 201;
    res.set_header("X-Seen", std::to_string(req.body.size()));
  });
  fake.Start();

  TempDir dir;
  std::string content;
  // The pattern repeats only every 251 bytes, a prime, so a block of a power-of-two size that is
  // sent twice, dropped or swapped shows up in the comparison. A file of equal bytes would hide
  // it.
  for (int i = 0; i < 5'000'000; ++i) content.push_back(static_cast<char>(i * 7 % 251));
  test::WriteFile(dir / "big", content);
  int fd = ::open((dir / "big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  HttpRequest req;
  req.method = "PUT";
  req.url = fake.url() + "/upload";
  req.has_body = true;
  // Offset and length lie well inside the file: bytes 123 to 3,000,122 of 5,000,000. A body that
  // started at 0 or ran to the end of the file would fail the checks below.
  req.body = Body::File(fd, 123, 3'000'000);
  std::string observed;
  // The hook is a member of the body, so it has to be set after req.body is assigned; the other
  // way round the assignment would replace it.
  req.body.on_bytes = [&](const char* p, size_t n) { observed.append(p, n); };
  req.headers["Content-Length"] = "99";  // ignored: the body decides
  // The descriptor belongs to the test and must stay open until HttpDo returns. It is closed
  // before the next assertion, which would leave the function early on failure and leak it.
  auto r = HttpDo(req);
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().status, 201);
  EXPECT_EQ(r.value().status_text, "201 Created");
  EXPECT_EQ(r.value().headers["x-seen"], "3000000");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(length_header, "3000000");
  // EXPECT_TRUE on a comparison keeps a mismatch from printing two strings of 3 MB each.
  EXPECT_TRUE(received == content.substr(123, 3'000'000));
  EXPECT_TRUE(observed == received);
}

// The limit is 1 << 20 = 1,048,576 bytes, inclusive: a body of 1,048,575 bytes goes out at once,
// one byte more sends "Expect: 100-continue". The method plays no part, which is why PUT and POST
// share one handler.
TEST(HttpDo, OnlyLargeBodiesWaitForContinue) {
  FakeServer fake;
  std::mutex mu;
  std::string expect;
  size_t received = 0;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    // A missing header reads as an empty string, so "" in the table means that no Expect header
    // was sent.
    expect = req.get_header_value("Expect");
    received = req.body.size();
    res.status = 201;
  };
  fake.server().Put("/up", record);
  fake.server().Post("/up", record);
  fake.Start();
  struct Case {
    std::string method;
    size_t size;
    std::string expect;
  } cases[] = {
      {"POST", 180, ""},  // a login
      {"PUT", 0, ""},
      {"PUT", (1 << 20) - 1, ""},
      {"POST", 1 << 20, "100-continue"},
      {"PUT", 3'000'000, "100-continue"},
  };
  for (const auto& c : cases) {
    std::string body(c.size, 'b');
    HttpRequest req;
    req.method = c.method;
    req.url = fake.url() + "/up";
    req.has_body = true;
    req.body = Body::Bytes(body);
    auto r = HttpDo(req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().status, 201);
    // Locked only after HttpDo has returned, and released at the end of each round: the handler
    // takes the same mutex, and holding it during a request would block the answer.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(expect, c.expect) << c.method << " " << c.size;
    EXPECT_EQ(received, c.size);
  }
}

// The file holds 1000 bytes but 5000 are announced. The request can then never be completed, and
// HttpDo must report that rather than pad the body or pass off the 1000 bytes as the whole.
TEST(HttpDo, AFileShorterThanAnnouncedIsNotSentInPart) {
  FakeServer fake;
  int calls = 0;
  fake.server().Put("/upload", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = 201;
  });
  fake.Start();
  TempDir dir;
  test::WriteFile(dir / "small", std::string(1000, 'z'));
  int fd = ::open((dir / "small").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  HttpRequest req;
  req.method = "PUT";
  req.url = fake.url() + "/upload";
  req.has_body = true;
  req.body = Body::File(fd, 0, 5000);
  auto r = HttpDo(req);
  ::close(fd);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("shorter"), std::string::npos) << r.error().message();
  EXPECT_EQ(calls, 0) << "the server must never see the truncated body as a complete request";
}

// Reaching max_body is not an error: the result is ok, with the first 1000 of 100,000 bytes. Only
// the truncated flag tells a caller that the body is incomplete.
TEST(HttpDo, ResponseBodyIsCutAtTheLimit) {
  FakeServer fake;
  fake.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'b'), "text/plain");
  });
  fake.Start();
  HttpRequest req;
  req.url = fake.url() + "/big";
  req.max_body = 1000;
  auto r = HttpDo(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().body.size(), 1000u);
  EXPECT_TRUE(r.value().truncated);
}

TEST(HttpDo, ConnectionRefusedIsAnError) {
  int port = test::ClosedPort();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = HttpDo(req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

// Each kind of stall ends in the same error (the server would answer only after 20 s).
TEST(HttpDo, StallsEndInTheTimeoutError) {
  // Declared before the server, so it is destroyed after it; the handlers hold a reference to it.
  Gate gate;
  FakeServer fake;
  fake.server().Get("/no-answer", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  fake.server().Get("/stalled-body", [&](const httplib::Request&, httplib::Response& res) {
    // Announces 100,000 bytes, delivers 1000 on the first call, and blocks on the next, where the
    // offset is no longer 0. The client thus has the status and headers and stalls in the middle
    // of the body.
    res.set_content_provider(100000, "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string part(1000, 'p');
        sink.write(part.data(), part.size());
        return true;
      }
      gate.Wait();
      return false;
    });
  });
  fake.server().Put("/no-answer-after-body", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.status = 201;
  });
  fake.Start();

  // The HEAD case needs no route of its own, because httplib serves HEAD through the GET handlers.
  struct Case {
    std::string method, path;
    bool body;
  } cases[] = {
      {"GET", "/no-answer", false},
      {"HEAD", "/no-answer", false},
      {"GET", "/stalled-body", false},
      {"PUT", "/no-answer-after-body", true},
  };
  // Small enough to go out without waiting for "100 Continue", so the PUT stalls while waiting for
  // the answer, after its body.
  std::string payload(10000, 'u');
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = fake.url() + c.path;
    req.connect_timeout_ms = 300;
    req.transfer_timeout_ms = 300;
    if (c.body) {
      req.has_body = true;
      req.body = Body::Bytes(payload);
    }
    auto r = HttpDo(req);
    EXPECT_EQ(r.error().message(), "Timeout when reading or writing data") << c.method << " " << c.path;
  }
  // Releases the handlers still blocked in Wait, so that they can return before the server goes
  // out of scope.
  gate.Open();
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Connections outlive the requests and the threads that made them: many requests of one thread
// open one connection, a thread that comes later borrows it, and only requests in flight at the
// same time need connections of their own.
TEST(HttpDo, ConnectionsAreReusedAcrossRequestsAndThreads) {
  test::FakeServer fake;
  // httplib closes a connection after this many requests. The test makes 40, so the server never
  // ends one for that reason and forces a new connection into the counts.
  fake.server().set_keep_alive_max_count(1000);
  std::atomic<int> puts{0};
  fake.server().Put("/object", [&](const httplib::Request&, httplib::Response& res) {
    ++puts;
    res.set_content("", "text/plain");
  });
  fake.server().Get("/object",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  // Answers once two requests are in, so that both are in flight at once.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  fake.server().Get("/pair", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    // The limit of 10 s keeps the test from hanging: if the two requests were sent one after the
    // other, the first would still be answered, and the count of opened connections would show the
    // mistake.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= 2; });
    res.set_content("p", "text/plain");
  });
  fake.Start();
  const std::string body(3 << 20, 'b');  // waits for "100 Continue" first
  auto requests = [&](int count) {
    for (int i = 0; i < count; ++i) {
      HttpRequest req;
      req.url = fake.url() + "/object";
      // The requests cycle through a small PUT, a 3 MB PUT and a GET, so one connection has to
      // survive all three kinds in turn.
      if (i % 3 != 2) {
        req.method = "PUT";
        req.has_body = true;
        req.body = Body::Bytes(i % 3 == 0 ? std::string_view("small") : std::string_view(body));
      }
      auto r = HttpDo(req);
      EXPECT_TRUE(r.ok() && r.value().status / 100 == 2) << i;
    }
  };
  auto pair_request = [&] {
    HttpRequest req;
    req.url = fake.url() + "/pair";
    auto r = HttpDo(req);
    EXPECT_TRUE(r.ok() && r.value().status == 200 && r.value().body == "p");
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    uint64_t opened;
  };
  // The steps build on each other and must keep their order. The first leaves one idle connection,
  // which the second borrows after the first thread has ended. The pair uses that one and opens
  // another, and the last step finds both idle.
  const Step steps[] = {
      {"30 requests on a new thread", [&] { std::thread([&] { requests(30); }).join(); }, 1},
      {"5 requests on a later thread", [&] { std::thread([&] { requests(5); }).join(); }, 0},
      {"2 requests in flight at once",
       [&] {
         std::thread a(pair_request), b(pair_request);
         a.join();
         b.join();
       },
       1},
      {"3 requests after them", [&] { requests(3); }, 0},
  };
  for (const Step& step : steps) {
    // The counter takes no server or thread, so only the difference across a step says anything
    // about that step.
    const uint64_t before = HttpConnectionsOpened();
    step.run();
    EXPECT_EQ(HttpConnectionsOpened() - before, step.opened) << step.what;
  }
  // Two of every three requests are PUTs, starting with the first: 20 of 30, 4 of 5 and 2 of 3
  // make 26. A higher count would mean that a request was sent twice.
  EXPECT_EQ(puts.load(), 26);
}

}  // namespace
}  // namespace vesk
