// The connection against small identity and storage servers: what a real single-node Swift
// with tempauth cannot show (auth v2/v3, odd statuses, stalls, broken answers).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/support.h"
#if !defined(_WIN32)
#include "tests/support/shell_support.h"
#endif
#include "tests/support/swift_support.h"
#include "vesk/base/logging.h"
#include "vesk/config/config.h"
#include "vesk/store/auth.h"
#include "vesk/store/cluster_info.h"
#include "vesk/store/connection.h"
#include "vesk/store/http.h"
#include "vesk/store/md5.h"
#include "vesk/store/segmented_writer.h"

namespace vesk {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::Gate;

// A setting of the fake that the test changes while the server's threads read it. The lock
// orders each change before the requests that follow it: the socket between the test and the
// handler is no ordering the thread sanitizer sees.
template <typename T>
class Knob {
 public:
  // Left non-explicit so that a member can be initialised straight from its value. The default
  // argument gives an unset state the handlers can test for: an empty string, an empty vector or a
  // null std::function.
  Knob(T value = T()) : value_(std::move(value)) {}
  // Takes whatever T can be assigned from, so a test can write a lambda to a handler setting or a
  // literal to a string setting. The conversion to T happens in the assignment, with the lock
  // held.
  template <typename U>
  Knob& operator=(U&& value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::forward<U>(value);
    return *this;
  }
  // Returns a copy, so the caller works on its own value after the lock is released. A handler
  // that runs for long, or blocks, neither holds up the next assignment nor sees its value change
  // half way.
  T Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

// Owned copies of the request's parts, because the httplib request ends with its handler while the
// test looks at it much later.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  httplib::Params params;
  // The lookup ignores case, as httplib's header map does. A missing header gives an empty string,
  // so a test that expects "" accepts a header that is absent as well as one that is empty.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// An identity service (v1, v2, v3) and a storage service on one port. Tokens are "tok1",
// "tok2", ... in issue order; the storage accepts tokens numbered `min_token` or higher.
class FakeCluster {
 public:
  // The routes are registered first and the server is started last, so no request meets a
  // half-filled route table. Handlers run on server threads: what they share with the test is a
  // Knob, an atomic or guarded by the lock.
  FakeCluster() {
    auto& s = fake_.server();
    s.Get("/auth/v1.0", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // The request is already recorded here, so a login that hangs still shows up in Requests().
      if (stall_auth) gate.Wait();
      const std::vector<int> statuses = auth_status.Get();
      size_t call;
      {
        // The call number is taken under the lock so that parallel logins get different ones. The
        // inner block has to end before NewToken(), which takes the same non-recursive lock. With
        // statuses {401}, call 0 is answered 401 and call 1 gets the normal answer.
        std::lock_guard<std::mutex> lock(mu_);
        call = auth_calls_++;
      }
      if (call < statuses.size()) {
        res.status = statuses[call];
        return;
      }
      const std::string url = storage_url.Get();
      if (v1_url) res.set_header("X-Storage-Url", url.empty() ? Storage() : url);
      // A withheld token uses up no number, because NewToken() runs only when the header is really
      // sent. The tests rely on the first token handed out being "tok1".
      if (v1_token) res.set_header("X-Auth-Token", NewToken());
    });
    s.Post(R"(.*/auth/tokens)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // The wrong choices come before the right one: another service type, then the internal and
      // admin interfaces. A client that took the first endpoint it met would report one of the
      // ".invalid" hosts, and the comparison with Storage() would fail.
      json catalog =
          json::array({{{"type", "identity"}, {"endpoints", {{{"interface", "public"}, {"url", "http://id.invalid"}}}}},
                       {{"type", "object-store"},
                        {"endpoints",
                         {{{"interface", "internal"}, {"url", "http://internal.invalid"}},
                          {{"interface", "admin"}, {"url", "http://admin.invalid"}},
                          {{"interface", "public"}, {"url", Storage()}}}}}});
      if (!v3_catalog) catalog = json::array();
      res.status = 201;
      if (v3_token) res.set_header("X-Subject-Token", NewToken());
      json token = {{"catalog", catalog}};
      if (v3_project) token["project"] = {{"id", "p1"}, {"name", "vesk"}};
      // Three answers come out of the two settings the tests change: a project with the full
      // catalogue, a project with an empty catalogue array, and neither member at all. The client
      // words its error differently for the last two.
      if (!v3_project && !v3_catalog) token.erase("catalog");  // as Keystone answers unscoped
      res.set_content(json{{"token", token}}.dump(), "application/json");
    });
    s.Post(R"(.*/tokens)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // Parsing with exceptions off gives a discarded value for broken JSON. That value is no
      // object, so the check on the next line stops before indexing it, and the request counts as
      // the password form.
      json body = json::parse(req.body, nullptr, false);
      bool api_key = body.is_object() && body["auth"].contains("RAX-KSKEY:apiKeyCredentials");
      // Each credential form has its own switch. With the API key refused and the password
      // accepted, a first request with the key gets 401 and a second one with the password goes on
      // to the catalogue. A refusal issues no token, so the login still ends with "tok1".
      if ((api_key && !v2_accept_api_key) || (!api_key && !v2_accept_password)) {
        res.status = 401;
        return;
      }
      json catalog =
          json::array({{{"type", "compute"}, {"endpoints", {{{"publicURL", "http://compute.invalid"}}}}},
                       {{"type", "object-store"},
                        {"endpoints", {{{"publicURL", Storage()}, {"internalURL", "http://internal.invalid"}}}}}});
      res.set_content(json{{"access", {{"token", {{"id", NewToken()}}}, {"serviceCatalog", catalog}}}}.dump(),
                      "application/json");
    });
    auto storage = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    // There is no separate route for HEAD: httplib sends HEAD requests to the Get handlers and
    // leaves req.method as "HEAD", which Serve() looks at. The optional "prefix/" lets a test
    // place the storage below a path of its own.
    s.Get(R"(/(prefix/)?v1/AUTH_t.*)", storage);
    s.Put(R"(/(prefix/)?v1/AUTH_t.*)", storage);
    s.Post(R"(/(prefix/)?v1/AUTH_t.*)", storage);
    s.Delete(R"(/(prefix/)?v1/AUTH_t.*)", storage);
    // This route bypasses Serve(), so it checks no token and is not held up by stall_storage.
    s.Get(R"(/(prefix/)?info)", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = info_status;
      res.set_content(info_body.Get(), "application/json");
    });
    fake_.Start();
  }
  // The body runs before any member is destroyed, so a handler still waiting at the gate is let go
  // before the server is taken down. Without this, a test with a stalled handler could hang at the
  // end of its scope.
  ~FakeCluster() { gate.Open(); }

  std::string Url(const std::string& path) const { return fake_.url() + path; }
  // Built from the current setting at each call, so the login answers and the value the tests
  // compare with change together when storage_path is set. A client keeps the URL it was given, so
  // the setting belongs before the login.
  std::string Storage() const { return fake_.url() + storage_path.Get(); }

  // A snapshot: requests that arrive later are not added to the returned list, so a test has to
  // call again to see them.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Filters the snapshot of the other overload and takes no lock itself; holding it here would
  // deadlock in that call. The prefix is matched at the start of the path, so "/v1/" picks the
  // storage requests and leaves out a login at "/auth/v1.0".
  std::vector<Seen> Requests(const std::string& path_prefix) {
    std::vector<Seen> out;
    for (auto& s : Requests())
      if (s.path.rfind(path_prefix, 0) == 0) out.push_back(s);
    return out;
  }

  // Knobs, set before the requests.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  Knob<std::string> storage_path{"/v1/AUTH_t"};
  Knob<std::string> storage_url;  // v1 answer when set
  std::atomic<bool> v1_url{true}, v1_token{true}, v3_token{true}, v3_catalog{true}, v3_project{true};
  std::atomic<bool> v2_accept_password{true}, v2_accept_api_key{true};
  Knob<std::vector<int>> auth_status;  // v1 statuses answered before a normal answer
  // Raising this is how a test makes a token expire: with 2, the "tok1" of the first login is
  // refused from the start and the next one issued, "tok2", is accepted.
  std::atomic<int> min_token{1};
  std::atomic<bool> stall_auth{false}, stall_storage{false};
  Knob<Handler> on_put;
  // Answers HEAD requests as well as GET. As with on_put, a null handler means the default answer
  // in Serve().
  Knob<Handler> on_get;
  std::atomic<int> info_status{200};
  Knob<std::string> info_body{"{}"};
  Gate gate;

 private:
  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(Seen{req.method, req.path, req.body, req.headers, req.params});
  }
  std::string NewToken() {
    std::lock_guard<std::mutex> lock(mu_);
    return "tok" + std::to_string(++tokens_);
  }
  // The order matters to the tests. Recording comes first, so requests refused for their token are
  // counted too. The token check comes before the "sNNN" paths and the test's own handlers, so
  // those see only requests with an accepted token.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    if (stall_storage) gate.Wait();
    std::string token = req.get_header_value("X-Auth-Token");
    // A missing header reads as an empty string and fails the prefix test, so the number is read
    // only behind a real "tok". Text without digits counts as 0, which is below the default
    // minimum of 1.
    if (token.rfind("tok", 0) != 0 || std::atoi(token.c_str() + 3) < min_token) {
      res.status = 401;
      res.set_content("<html><h1>Unauthorized</h1></html>", "text/html");
      return;
    }
    // A last path segment "sNNN" asks for status NNN.
    std::smatch m;
    // Compiled once for all requests. The pattern is tied to the end of the path and to three
    // digits, so "/v1/AUTH_t/c/s404" asks for 404 while an object called "s4040" is served
    // normally.
    static const std::regex kStatus(R"(/s(\d{3})$)");
    if (std::regex_search(req.path, m, kStatus)) {
      res.status = std::stoi(m[1]);
      return;
    }
    // Copies, so the test's handler runs outside the Knob's lock.
    const Handler put = on_put.Get(), get = on_get.Get();
    if (req.method == "PUT" && put) return put(req, res);
    if ((req.method == "GET" || req.method == "HEAD") && get) return get(req, res);
    res.status = req.method == "PUT" ? 201 : (req.method == "GET" || req.method == "HEAD" ? 200 : 204);
    // The MD5 of the received body is what an upload with checking on expects, so a plain PUT
    // succeeds without a handler of the test's own.
    if (req.method == "PUT") res.set_header("Etag", Md5::Of(req.body));
  }

  // The lock is not recursive. Code that holds it must not call Record(), NewToken() or
  // Requests().
  std::mutex mu_;  // guards seen_, tokens_ and auth_calls_
  std::vector<Seen> seen_;
  int tokens_ = 0;
  size_t auth_calls_ = 0;
  // Declared last, so it stops first: its handlers (a stalled one too, once the gate opens) end
  // before the members they use go away.
  FakeServer fake_;
};

// Captures the process log in a file for the duration of a test.
class LogCapture {
 public:
  // Create this only after the steps whose log lines do not matter. GetInfo's test logs in first
  // and can then expect an empty log.
  LogCapture() { log::LogInit(dir_ / "vesk.log", "info"); }
  // The logger is reset in the body, so it lets go of the file before dir_ is destroyed.
  ~LogCapture() { log::ResetForTest(); }
  std::string Text() const { return test::ReadFile(dir_ / "vesk.log"); }

 private:
  test::TempDir dir_;
};

// Each case has its own cluster, which makes "tok1" the expected token every time. The table also
// holds that a trailing slash does not double ("/v2.0/" leads to "/v2.0/tokens") and that in
// "/identity-v2/v3" the last segment decides, not the "v2" before it.
TEST(AuthVersion, ChosenFromTheUrl) {
  struct Case {
    std::string path;     // of the authentication URL
    std::string request;  // first request the identity service sees, "" for none
    std::string error;
  } cases[] = {
      {"/auth/v1.0", "GET /auth/v1.0", ""}, {"/v2.0", "POST /v2.0/tokens", ""},
      {"/v2.0/", "POST /v2.0/tokens", ""},  {"/identity-v2/v3", "POST /identity-v2/v3/auth/tokens", ""},
      {"/v3/", "POST /v3/auth/tokens", ""}, {"/auth", "", "Can't find AuthVersion in AuthUrl - set explicitly"},
  };
  for (const auto& c : cases) {
    FakeCluster cluster;
    Connection conn("u", "k", cluster.Url(c.path), "vesk/test");
    Error err = conn.LogIn();
    EXPECT_EQ(err.message(), c.error) << c.path;
    auto seen = cluster.Requests();
    // The URL without a version must fail before anything is sent, so the fake may have seen no
    // request at all.
    if (c.request.empty()) {
      EXPECT_TRUE(seen.empty()) << c.path;
      EXPECT_FALSE(conn.Authenticated());
    } else {
      ASSERT_FALSE(seen.empty()) << c.path;
      EXPECT_EQ(seen[0].method + " " + seen[0].path, c.request);
      EXPECT_EQ(conn.StorageUrl(), cluster.Storage()) << c.path;
      EXPECT_EQ(conn.Token(), "tok1") << c.path;
    }
  }
}

TEST(AuthV1, SendsTheCredentialsAndUsesTheAnswer) {
  FakeCluster cluster;
  Connection conn("acct:user", "secret", cluster.Url("/auth/v1.0"), "vesk/1.2.3");
  ASSERT_TRUE(conn.LogIn().ok());
  auto auth = cluster.Requests("/auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].Header("X-Auth-User"), "acct:user");
  EXPECT_EQ(auth[0].Header("X-Auth-Key"), "secret");
  EXPECT_EQ(auth[0].Header("User-Agent"), "vesk/1.2.3");

  ASSERT_TRUE(conn.HeadContainer("box").ok());
  auto storage = cluster.Requests("/v1/");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage[0].method, "HEAD");
  EXPECT_EQ(storage[0].path, "/v1/AUTH_t/box");
  EXPECT_EQ(storage[0].Header("X-Auth-Token"), "tok1");
  EXPECT_EQ(storage[0].Header("User-Agent"), "vesk/1.2.3");
}

// The key length picks the form that is tried first: up to 31 characters the password form, from
// 32 on the API key. If the server refuses it, the other form follows within the same login.
TEST(AuthV2, BodyFormByKeyLengthWithFallback) {
  struct Case {
    size_t key_length;
    bool accept_password, accept_api_key;
    std::vector<std::string> forms;  // in request order
  } cases[] = {
      {31, true, true, {"password"}},
      {32, true, true, {"apiKey"}},
      {40, true, false, {"apiKey", "password"}},
      {5, false, true, {"password", "apiKey"}},
  };
  for (const auto& c : cases) {
    FakeCluster cluster;
    cluster.v2_accept_password = c.accept_password;
    cluster.v2_accept_api_key = c.accept_api_key;
    std::string key(c.key_length, 'k');
    Connection conn("user", key, cluster.Url("/v2.0"), "vesk/test");
    ASSERT_TRUE(conn.LogIn().ok()) << c.key_length;
    // The form that worked is kept for later authentications.
    ASSERT_TRUE(conn.LogIn().ok());
    // Two logins are made, so the expected list is the first login's forms plus the last of them
    // once more. For the 40-character key this gives apiKey, password, password: the second login
    // does not try the refused form again.
    std::vector<std::string> forms = c.forms;
    forms.push_back(c.forms.back());

    auto seen = cluster.Requests("/v2.0");
    std::vector<std::string> got;
    for (const auto& s : seen) {
      EXPECT_EQ(s.Header("Content-Type"), "application/json");
      json body = json::parse(s.body);
      if (body["auth"].contains("passwordCredentials")) {
        // The inner parentheses are needed: the preprocessor would otherwise split the braced list
        // at its commas and hand the macro too many arguments.
        EXPECT_EQ(body["auth"]["passwordCredentials"], (json{{"username", "user"}, {"password", key}}));
        got.push_back("password");
      } else {
        EXPECT_EQ(body["auth"]["RAX-KSKEY:apiKeyCredentials"], (json{{"username", "user"}, {"apiKey", key}}));
        got.push_back("apiKey");
      }
    }
    EXPECT_EQ(got, forms) << "key length " << c.key_length;
    EXPECT_EQ(conn.StorageUrl(), cluster.Storage());
  }
}

// Both sides are parsed before the comparison, so the order of members and the spacing do not
// matter, while a member too many or too few does.
TEST(AuthV3, PasswordMethodTokenHeaderAndPublicEndpoint) {
  FakeCluster cluster;
  Connection conn("alice", "pw", cluster.Url("/v3"), "vesk/test");
  ASSERT_TRUE(conn.LogIn().ok());
  auto seen = cluster.Requests("/v3");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0].body), json::parse(R"({"auth":{"identity":{"methods":["password"],
                           "password":{"user":{"name":"alice","domain":{"name":"Default"},"password":"pw"}}}}})"));
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("User-Agent"), "vesk/test");
  EXPECT_EQ(seen[0].Header("Expect"), "");  // small bodies never wait for "100 Continue"
  EXPECT_EQ(conn.Token(), "tok1");
  EXPECT_EQ(conn.StorageUrl(), cluster.Storage());
}

// The rules in the table: an id wins over a name, a project without a domain of its own takes the
// user's, and a project id stands alone without name or domain. With no project configured the
// body has no "scope". The user's domain falls back to the name "Default".
TEST(AuthV3, UserDomainAndProjectScope) {
  struct Case {
    const char* name;
    IdentityScope scope;
    const char* user_domain;  // JSON
    const char* scope_json;   // JSON of "scope", "" for none
  } cases[] = {
      {"nothing configured", {}, R"({"name":"Default"})", ""},
      {"user domain by name", {.user_domain_name = "Eng"}, R"({"name":"Eng"})", ""},
      {"user domain id wins", {.user_domain_name = "Eng", .user_domain_id = "d1"}, R"({"id":"d1"})", ""},
      {"project in the user's default domain",
       {.project_name = "vesk"},
       R"({"name":"Default"})",
       R"({"project":{"name":"vesk","domain":{"name":"Default"}}})"},
      {"project in the user's domain",
       {.user_domain_id = "d1", .project_name = "vesk"},
       R"({"id":"d1"})",
       R"({"project":{"name":"vesk","domain":{"id":"d1"}}})"},
      {"project domain by name",
       {.user_domain_name = "Eng", .project_name = "vesk", .project_domain_name = "Ops"},
       R"({"name":"Eng"})",
       R"({"project":{"name":"vesk","domain":{"name":"Ops"}}})"},
      {"project domain id wins",
       {.project_name = "vesk", .project_domain_name = "Ops", .project_domain_id = "d2"},
       R"({"name":"Default"})",
       R"({"project":{"name":"vesk","domain":{"id":"d2"}}})"},
      {"project id needs no domain",
       {.project_name = "vesk", .project_id = "p9", .project_domain_name = "Ops"},
       R"({"name":"Default"})",
       R"({"project":{"id":"p9"}})"},
  };
  for (const auto& c : cases) {
    FakeCluster cluster;
    Connection conn("alice", "pw", cluster.Url("/v3"), "vesk/test", c.scope);
    ASSERT_TRUE(conn.LogIn().ok()) << c.name;
    auto seen = cluster.Requests("/v3");
    ASSERT_EQ(seen.size(), 1u) << c.name;
    json want = {{"auth",
                  {{"identity",
                    {{"methods", {"password"}},
                     {"password",
                      {{"user", {{"name", "alice"}, {"domain", json::parse(c.user_domain)}, {"password", "pw"}}}}}}}}}};
    // The member is added only where one is expected. As whole bodies are compared, a "scope" sent
    // without a configured project fails the first three cases.
    if (*c.scope_json) want["auth"]["scope"] = json::parse(c.scope_json);
    EXPECT_EQ(json::parse(seen[0].body), want) << c.name;
  }
}

// Version 2 has no domains, so the case that sets only domains expects the same body as an empty
// scope. The tenant stands beside the credentials, not inside them, and an id replaces the name:
// "p9" is sent and "vesk" is not.
TEST(AuthV2, ProjectIsSentAsTenantInBothForms) {
  struct Case {
    IdentityScope scope;
    size_t key_length;          // from 32 on the API-key form comes first
    const char* tenant_member;  // "" for none
    const char* tenant;
  } cases[] = {
      {{}, 5, "", ""},
      {{.user_domain_name = "Eng", .project_domain_name = "Ops"}, 5, "", ""},
      {{.project_name = "vesk"}, 5, "tenantName", "vesk"},
      {{.project_name = "vesk"}, 40, "tenantName", "vesk"},
      {{.project_name = "vesk", .project_id = "p9"}, 5, "tenantId", "p9"},
  };
  for (const auto& c : cases) {
    FakeCluster cluster;
    std::string key(c.key_length, 'k');
    Connection conn("user", key, cluster.Url("/v2.0"), "vesk/test", c.scope);
    ASSERT_TRUE(conn.LogIn().ok()) << c.tenant;
    auto seen = cluster.Requests("/v2.0");
    ASSERT_EQ(seen.size(), 1u);
    json want;
    // Repeats the connection's own limit, 32 characters and more for the API key. The fake accepts
    // both forms by default, so one request per login is enough and its form is the one chosen
    // first.
    if (c.key_length > 31) {
      want["auth"]["RAX-KSKEY:apiKeyCredentials"] = {{"username", "user"}, {"apiKey", key}};
    } else {
      want["auth"]["passwordCredentials"] = {{"username", "user"}, {"password", key}};
    }
    if (*c.tenant_member) want["auth"][c.tenant_member] = c.tenant;
    EXPECT_EQ(json::parse(seen[0].body), want) << c.tenant;
  }
}

// A 400 or 401 is tried once more; a 403 or 500 ends the login at once. With {400, 401, 401} the
// first attempt gets 400 and the second 401. The error is that of the second attempt, and the
// third status is left unused.
TEST(AuthErrors, StatusesAndTheirRepeats) {
  struct Case {
    std::vector<int> statuses;
    std::string error;
    size_t attempts;
  } cases[] = {
      {{400, 400}, "Bad Request", 2},
      {{401, 401}, "Authorization Failed", 2},
      {{403}, "Operation forbidden", 1},
      {{500}, "HTTP Error: 500: 500 Internal Server Error", 1},
      {{401}, "", 2},
      {{400, 401, 401}, "Authorization Failed", 2},
  };
  for (const auto& c : cases) {
    FakeCluster cluster;
    cluster.auth_status = c.statuses;
    Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
    EXPECT_EQ(conn.LogIn().message(), c.error) << c.statuses.size();
    EXPECT_EQ(cluster.Requests("/auth").size(), c.attempts);
    EXPECT_EQ(conn.Authenticated(), c.error.empty());
  }
}

// An answer with a success status can still be useless. The base text is common to all cases, and
// for v3 a reason is added where the answer shows one: a scoped token whose catalogue lacks the
// endpoint, or a token with no project.
TEST(AuthErrors, AnswerWithoutStorageUrlOrToken) {
  const std::string kText = "Response didn't have storage url and auth token";
  struct Case {
    std::string path;
    std::function<void(FakeCluster&)> setup;
    std::string error;
  } cases[] = {
      {"/auth/v1.0", [](FakeCluster& c) { c.v1_url = false; }, kText},
      {"/auth/v1.0", [](FakeCluster& c) { c.v1_token = false; }, kText},
      {"/v3", [](FakeCluster& c) { c.v3_token = false; }, kText},
      {"/v3", [](FakeCluster& c) { c.v3_catalog = false; },
       kText + ": the service catalogue has no public object-store endpoint"},
      {"/v3",
       [](FakeCluster& c) {
         c.v3_catalog = false;
         c.v3_project = false;
       },
       kText + ": the token is not scoped to a project (no project_name or project_id is configured and the "
               "user has no default project)"},
  };
  for (const auto& c : cases) {
    FakeCluster cluster;
    c.setup(cluster);
    Connection conn("u", "k", cluster.Url(c.path), "vesk/test");
    EXPECT_EQ(conn.LogIn().message(), c.error) << c.path;
    EXPECT_FALSE(conn.Authenticated());
  }
}

// The request carries the key in its JSON spelling, with a backslash before each quote, so masking
// just the configured spelling would miss it in the echo. The test searches for the bare word
// between the quotes, which reads the same in both spellings.
TEST(AuthErrors, AnAnswerEchoingTheKeyDoesNotCarryItIntoTheLog) {
  const std::string key = "Echo-Me-\"Secret\"-0815";  // JSON writes it with backslashes
  FakeServer echo;
  // The answer is HTML, so it cannot be read as a token document, and the error message quotes the
  // body. That quote is how the key could reach both the returned error and the log.
  echo.server().Post(R"(.*)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<html>you sent " + req.body + "</html>", "text/html");
  });
  echo.Start();
  LogCapture capture;
  Config config;
  config.User = "u";
  config.Key = key;
  config.Auth = echo.url() + "/v3";
  auto bound = Bind(config);
  EXPECT_NE(bound.error().message().find("invalid authentication response: <html>you sent "), std::string::npos)
      << bound.error().message();
  EXPECT_NE(bound.error().message().find("***"), std::string::npos) << bound.error().message();
  EXPECT_EQ(bound.error().message().find("Secret"), std::string::npos) << bound.error().message();
  std::string log = capture.Text();
  EXPECT_NE(log.find("Connecting " + config.Auth + ", error: invalid authentication response"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
}

#if defined(CPPHTTPLIB_OPENSSL_SUPPORT) && !defined(_WIN32)
// An operator who authenticates over https expects the token to travel encrypted: a catalogue
// naming a plain http storage URL is refused before the token is used (the loopback host
// excepted); an https one, and any storage URL behind a plain http identity service, is used.
TEST(AuthErrors, HttpsIdentityRefusesAPlainStorageUrl) {
  if (!test::HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed";
  test::TempDir dir;
  test::ShellResult gen = test::RunShell(
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 "
      "-keyout '" +
      (dir / "key.pem") + "' -out '" + (dir / "cert.pem") + "' 2>&1");
  ASSERT_EQ(gen.status, 0) << gen.output;
  httplib::SSLServer identity((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(identity.is_valid());
  std::mutex mu;
  std::string storage;  // under mu
  identity.Get("/auth/v1.0", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    res.set_header("X-Storage-Url", storage);
    res.set_header("X-Auth-Token", "tok1");
  });
  // Binding is done before the serving thread starts, so the port is known here for building the
  // URL.
  const int port = identity.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { identity.listen_after_bind(); });
  // Makes the client accept the self-signed certificate. The call names no connection, so the test
  // takes the setting back at its end to keep later tests from inheriting it.
  SetTrustedCaFile(dir / "cert.pem");

  const std::string auth = "https://127.0.0.1:" + std::to_string(port) + "/auth/v1.0";
  // The refusals cover a scheme in capitals and a host that merely begins like the loopback
  // address: "127.0.0.1.example.com" is an ordinary name. The accepted ones cover https and the
  // three spellings of the loopback host, with a port.
  struct Case {
    std::string storage;
    bool refused;
  } cases[] = {
      {"http://swift.example.com:8080/v1/AUTH_t", true},
      {"HTTP://swift.example.com/v1/AUTH_t", true},
      {"http://127.0.0.1.example.com/v1/AUTH_t", true},
      {"https://swift.example.com/v1/AUTH_t", false},
      {"http://127.0.0.1:8080/v1/AUTH_t", false},
      {"http://localhost:8080/v1/AUTH_t", false},
      {"http://[::1]:8080/v1/AUTH_t", false},
  };
  // Use EXPECT and not ASSERT while the thread is running. An early return would destroy a
  // std::thread that is still joinable, which ends the process.
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu);
      storage = c.storage;
    }
    Connection conn("u", "k", auth, "vesk/test");
    Error err = conn.LogIn();
    if (c.refused) {
      EXPECT_EQ(err.message(), "the identity service " + auth + " named the storage URL " + c.storage +
                                   ", which is not https: the token would be sent unencrypted, so it is not used");
      EXPECT_FALSE(conn.Authenticated()) << c.storage;
    } else {
      // Only the login is made and no storage request follows, so the hosts in the table need not
      // exist.
      EXPECT_TRUE(err.ok()) << c.storage << ": " << err.message();
      EXPECT_EQ(conn.StorageUrl(), c.storage);
    }
  }
  SetTrustedCaFile("");
  // Stopping the server makes listen_after_bind() return; the join would wait for ever without it.
  identity.stop();
  serving.join();
}
#endif

// Found by fuzzing: a key that is no UTF-8 text (a Latin-1 password) ended the process with
// nlohmann's exception when a v2/v3 request was written or an answer was masked. Found in
// review beside it: a key of stars made the masking loop for ever.
TEST(AuthErrors, KeysThatAreNoUtf8Text) {
  // The byte E9 is "é" in Latin-1, but in UTF-8 it would have to be followed by continuation
  // bytes, and an "s" is none. The "s" also ends the hex escape, which would swallow a following
  // digit or a letter from a to f.
  const std::string latin1 = "pa\xE9ss-word";
  HttpResponse html;
  html.status = 200;
  html.body = "<html>you sent " + latin1 + "</html>";
  for (int version : {2, 3}) {
    Result<Credentials> read = ReadIdentityAnswer(version, html, latin1);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message().find(latin1), std::string::npos) << read.error().message();
    EXPECT_NE(read.error().message().find("***"), std::string::npos) << read.error().message();
  }

  // A key found again inside its own mask ("*") is masked once, not for ever.
  for (const std::string key : {"*", "**", "***"}) {
    HttpResponse stars;
    stars.status = 200;
    stars.body = "<html>a" + key + "b</html>";
    Result<Credentials> read = ReadIdentityAnswer(3, stars, key);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().message().find("<html>a***b</html>"), std::string::npos) << read.error().message();
  }

  struct Case {
    std::string path;
    std::string error;  // "" for a successful login
  } cases[] = {
      {"/auth/v1.0", ""},  // header bytes: any key goes
      {"/v2.0", "identity v2 takes the user, key, domains and project as UTF-8 text: the key is not"},
      {"/v3", "identity v3 takes the user, key, domains and project as UTF-8 text: the key is not"},
  };
  for (const auto& c : cases) {
    FakeCluster cluster;
    Connection conn("u", latin1, cluster.Url(c.path), "vesk/test");
    EXPECT_EQ(conn.LogIn().message(), c.error) << c.path;
    // The key is checked before the request is written, so the identity service must not have been
    // contacted.
    if (!c.error.empty()) {
      EXPECT_TRUE(cluster.Requests().empty()) << c.path;
    }
  }
}

// Found by fuzzing: a listing member of another type (a list for "bytes") threw nlohmann's
// type_error out of the checker's listing; a float beyond 64 bits was undefined behaviour.
TEST(ListingPage, MembersOfAnotherTypeMakeThePageAnError) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"([{"name":"a","bytes":[1,"x"]}])", false},
      {R"([{"name":null,"bytes":1}])", false},
      {R"([{"name":"a","bytes":1e300}])", false},
      {R"([{"name":"a","bytes":5,"hash":"h","last_modified":"2024-01-02T03:04:05.123"}])", true},
  };
  for (const auto& c : cases) {
    Result<std::vector<ObjectEntry>> page = ParseListingPage(c.body);
    // An ASSERT, because the branches below read error() or value() and need the outcome to be the
    // expected one.
    ASSERT_EQ(page.ok(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(page.error().code(), ErrorCode::kInvalidInput) << c.body;
    } else {
      ASSERT_EQ(page.value().size(), 1u);
      EXPECT_EQ(page.value()[0].bytes, 5);
      // 2024-01-02 03:04:05 UTC in seconds since 1970. The listing's time names no zone and is
      // read as UTC, and the fraction is cut off.
      EXPECT_EQ(page.value()[0].last_modified, 1704164645);
    }
  }
}

// Found by fuzzing: a min_segment_size written as a float beyond 64 bits was undefined
// behaviour, and any value beyond INT64_MAX became a negative segment length in the writer. A
// member the writer cannot use as a byte count now counts as absent.
TEST(ClusterLimits, NumbersReadAsUsableSegmentSizes) {
  struct Case {
    std::string doc;
    bool slo;
    uint64_t min_segment_size;
  } cases[] = {
      {R"({"slo":{"min_segment_size":1048576}})", true, 1048576},
      {R"({"slo":{"min_segment_size":1e300}})", true, 0},
      {R"({"slo":{"min_segment_size":18446744073709551615}})", true, 0},
      {R"({"slo":{"min_segment_size":1048576.5}})", true, 0},
      {R"({"slo":{"min_segment_size":-5}})", true, 0},
      {R"({"slo":{"min_segment_size":"1MB"}})", true, 0},
      {R"({"swift":{}})", false, 0},
  };
  for (const auto& c : cases) {
    UploadLimits limits = UploadLimitsOf(nlohmann::json::parse(c.doc));
    EXPECT_EQ(limits.slo, c.slo) << c.doc;
    EXPECT_EQ(limits.min_segment_size, c.min_segment_size) << c.doc;
  }
}

// The fake answers with the status named by the last path segment, so the container or object name
// selects the case. The same status can read differently by target: 404 names the container or the
// object, and 409 means "Container Not Empty" for a container but stays a plain HTTP error for an
// object.
TEST(Storage, StatusesMapToTheirTexts) {
  FakeCluster cluster;
  Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
  ASSERT_TRUE(conn.LogIn().ok());
  // Deletes the container through the general Do(): a request with a container and no object.
  auto del_container = [&](const std::string& name) {
    StorageRequest r;
    r.method = "DELETE";
    r.container = name;
    return conn.Do(r).error();
  };
  struct Case {
    std::string what;
    std::function<Error()> op;
    std::string error;
  } cases[] = {
      {"container 400", [&] { return conn.HeadContainer("s400").error(); }, "Bad Request"},
      {"container 403", [&] { return conn.PutContainer("s403", {}); }, "Operation forbidden"},
      {"container 404", [&] { return conn.HeadContainer("s404").error(); }, "Container Not Found"},
      {"container 409", [&] { return del_container("s409"); }, "Container Not Empty"},
      {"container 498", [&] { return conn.PutContainer("s498", {}); }, "Rate Limit"},
      {"container 500", [&] { return conn.HeadContainer("s500").error(); },
       "HTTP Error: 500: 500 Internal Server Error"},
      {"listing 404", [&] { return conn.ListObjects("s404").error(); }, "Container Not Found"},
      {"object 304", [&] { return conn.HeadObject("c", "s304").error(); }, "Not Modified"},
      {"object 400", [&] { return conn.PostObject("c", "s400", {}); }, "Bad Request"},
      {"object 403", [&] { return conn.DeleteObject("c", "s403"); }, "Operation forbidden"},
      {"object 404", [&] { return conn.HeadObject("c", "s404").error(); }, "Object Not Found"},
      {"object 413", [&] { return conn.PutObject("c", "s413", Body::Bytes("x"), true, "", "", {}).error(); },
       "Too Large Object"},
      {"object 422", [&] { return conn.PutObject("c", "s422", Body::Bytes("x"), true, "", "", {}).error(); },
       "Object Corrupted"},
      {"object 498", [&] { return conn.DeleteObject("c", "s498"); }, "Rate Limit"},
      {"object 409", [&] { return conn.DeleteObject("c", "s409"); }, "HTTP Error: 409: 409 Conflict"},
      {"object 503", [&] { return conn.HeadObject("c", "s503").error(); }, "HTTP Error: 503: 503 Service Unavailable"},
      {"object 502", [&] { return conn.PutObject("c", "s502", Body::Bytes("x"), true, "", "", {}).error(); },
       "HTTP Error: 502: 502 Bad Gateway"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op().message(), c.error) << c.what;
}

// With min_token 4 the tokens 1 to 3 are refused and "tok4" is accepted, which makes four storage
// requests and four logins. With 5 the fourth token is refused as well, the three renewals are
// used up, and the 401 becomes the result.
TEST(Storage, ExpiredTokenIsRenewedAtMostThreeTimes) {
  struct Case {
    int min_token;
    std::string error;
    size_t storage_requests, auth_requests;
  } cases[] = {
      {1, "", 1, 1},
      {2, "", 2, 2},
      {4, "", 4, 4},
      {5, "HTTP Error: 401: 401 Unauthorized", 4, 4},
  };
  for (const auto& c : cases) {
    FakeCluster cluster;
    cluster.min_token = c.min_token;
    Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
    ASSERT_TRUE(conn.LogIn().ok());
    EXPECT_EQ(conn.HeadContainer("c").error().message(), c.error) << c.min_token;
    EXPECT_EQ(cluster.Requests("/v1/").size(), c.storage_requests) << c.min_token;
    EXPECT_EQ(cluster.Requests("/auth").size(), c.auth_requests) << c.min_token;
    EXPECT_EQ(conn.Counters().reauthentications, c.storage_requests - 1);
  }
}

// The first PUT carries "tok1" and gets 401, the second carries "tok2". Whoever hashes or counts
// the bytes through on_bytes must start over in on_restart: without the reset the count would
// include the bytes of the refused attempt on top of the 100000 of the accepted one.
TEST(Storage, RepeatedUploadSendsTheWholeBodyAgainAndHashesAfresh) {
  FakeCluster cluster;
  cluster.min_token = 2;
  Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
  ASSERT_TRUE(conn.LogIn().ok());
  std::string data(100000, 'd');
  int restarts = 0;
  size_t bytes = 0;
  Body body = Body::Bytes(data);
  body.on_bytes = [&](const char*, size_t n) { bytes += n; };
  body.on_restart = [&] {
    ++restarts;
    bytes = 0;
  };
  auto put = conn.PutObject("c", "o", body, true, "", "", {});
  EXPECT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(bytes, data.size());
  auto puts = cluster.Requests("/v1/");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].body.size(), data.size());
  EXPECT_EQ(puts[1].Header("X-Auth-Token"), "tok2");
}

// The token belongs to each copy, the counters to all of them. The renewal made by the copy leaves
// "tok1" in the first connection, yet shows in the first connection's counter.
TEST(Storage, CopyThatRenewsItsTokenRefreshesOnlyItself) {
  FakeCluster cluster;
  cluster.min_token = 2;
  Connection first("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
  ASSERT_TRUE(first.LogIn().ok());
  Connection copy = first;
  EXPECT_EQ(copy.Token(), "tok1");
  ASSERT_TRUE(copy.HeadContainer("c").ok());
  EXPECT_EQ(copy.Token(), "tok2");
  EXPECT_EQ(first.Token(), "tok1");
  EXPECT_EQ(first.Counters().reauthentications, 1u) << "counters are shared by the copies";
}

// Eight threads make five requests each through one connection whose token is refused from the
// start. Any token from "tok2" on is accepted, so it does not matter which thread's renewal is the
// one that stays.
TEST(Storage, ThreadsSharingOneCopySurviveAnExpiredToken) {
  FakeCluster cluster;
  cluster.min_token = 2;
  Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
  ASSERT_TRUE(conn.LogIn().ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Failures are counted in an atomic and checked once after the join, which keeps assertions
    // out of the worker threads.
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (!conn.HeadObject("c", "o").ok()) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_NE(conn.Token(), "tok1");
  // Every thread that saw the old token may renew once; none renews more than that.
  EXPECT_LE(cluster.Requests("/auth").size(), 1u + 8u);
}

// The login works, but the storage URL it returns leads to a port where nobody listens, so each
// operation fails on connecting. A read is tried four times, once and three repeats; a write is
// tried once.
TEST(Storage, NetworkFailuresAreRepeatedOnlyForReads) {
  int closed_port = test::ClosedPort();
  FakeCluster cluster;
  cluster.storage_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/AUTH_t";
  Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
  ASSERT_TRUE(conn.LogIn().ok());
  struct Case {
    std::string what;
    std::function<Error()> op;
    uint64_t retries;
  } cases[] = {
      {"HEAD", [&] { return conn.HeadObject("c", "o").error(); }, 3},
      {"GET", [&] { return conn.ListObjects("c").error(); }, 3},
      {"PUT", [&] { return conn.PutObject("c", "o", Body::Bytes("x"), true, "", "", {}).error(); }, 0},
      {"POST", [&] { return conn.PostObject("c", "o", {}); }, 0},
      {"DELETE", [&] { return conn.DeleteObject("c", "o"); }, 0},
  };
  for (const auto& c : cases) {
    // The counter runs on over the whole life of the connection, so each case looks at the
    // difference.
    uint64_t before = conn.Counters().network_retries;
    Error err = c.op();
    EXPECT_FALSE(err.ok()) << c.what;
    // The port in the message shows that the failure comes from the storage address and not from
    // the identity service.
    EXPECT_NE(err.message().find(std::to_string(closed_port)), std::string::npos) << err.message();
    EXPECT_EQ(conn.Counters().network_retries - before, c.retries) << c.what;
  }
}

TEST(Storage, StallsGiveTheTimeoutError) {
  const std::string kTimeout = "Timeout when reading or writing data";
  {
    // The gate stays shut until the cluster's destructor opens it at the end of the block, so
    // LogIn() can come back only through its own timeout.
    FakeCluster cluster;
    cluster.stall_auth = true;
    Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
    conn.SetTimeouts(300, 300);
    EXPECT_EQ(conn.LogIn().message(), kTimeout);
  }
  {
    FakeCluster cluster;
    Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
    conn.SetTimeouts(300, 300);
    ASSERT_TRUE(conn.LogIn().ok());
    cluster.stall_storage = true;
    EXPECT_EQ(conn.HeadObject("c", "o").error().message(), kTimeout);
    EXPECT_EQ(conn.Counters().network_retries, 3u) << "a HEAD is repeated after a timeout";
    EXPECT_EQ(conn.PutObject("c", "o", Body::Bytes(std::string(5000, 'x')), true, "", "", {}).error().message(),
              kTimeout);
    // Still the 3 from the HEAD before, since the counter adds up; a repeated PUT would have
    // raised it.
    EXPECT_EQ(conn.Counters().network_retries, 3u) << "a PUT is not repeated";
  }
}

// The answer's Etag is compared without regard to case or surrounding quotes, and a missing one
// counts as a mismatch. When the caller passes a hash, it goes out as the request's Etag and the
// answer is not compared: "given hash" succeeds although the server returns another value.
TEST(PutObject, EtagChecksAndRequestHeaders) {
  const std::string data = "the bytes of the object";
  const std::string md5 = Md5::Of(data);
  struct Case {
    std::string what;
    std::string answer_etag;
    bool check;
    std::string hash;
    std::string error;
  } cases[] = {
      {"matching", md5, true, "", ""},
      {"upper case", "", true, "", ""},  // filled below
      {"quoted", "\"" + md5 + "\"", true, "", ""},
      {"mismatch", "0123456789abcdef0123456789abcdef", true, "", "Object Corrupted"},
      {"missing", "-", true, "", "Object Corrupted"},
      {"mismatch unchecked", "0123456789abcdef0123456789abcdef", false, "", ""},
      {"given hash", "0123456789abcdef0123456789abcdef", true, md5, ""},
  };
  // Filled in here because the value is computed. The index ties this line to the second row of
  // the table, so keep the two together when adding cases.
  cases[1].answer_etag = md5;
  // The cast to unsigned char is the usual guard for toupper(), which is undefined for negative
  // values.
  for (char& ch : cases[1].answer_etag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  for (const auto& c : cases) {
    FakeCluster cluster;
    // Captures the loop's case by reference. That holds because the cluster is destroyed, and its
    // handlers have ended, before the iteration is over.
    cluster.on_put = [&](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      if (c.answer_etag != "-") res.set_header("Etag", c.answer_etag);
      res.set_header("X-Trans-Id", "tx1");
    };
    Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
    ASSERT_TRUE(conn.LogIn().ok());
    Headers answered;
    auto put = conn.PutObject("c", "dir/page.html", Body::Bytes(data), c.check, c.hash, "", {}, &answered);
    EXPECT_EQ(put.error().message(), c.error) << c.what;
    if (put.ok()) {
      EXPECT_EQ(put.value()["X-Trans-Id"], "tx1");
    }
    EXPECT_EQ(answered["X-Trans-Id"], "tx1") << "the answer's headers come back also on failure";
    auto seen = cluster.Requests("/v1/");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/AUTH_t/c/dir/page.html");
    // The caller gave no content type, so it was derived from the ".html" of the object's name.
    EXPECT_EQ(seen[0].Header("Content-Type"), "text/html");
    EXPECT_EQ(seen[0].Header("Etag"), c.hash) << c.what;
    EXPECT_EQ(seen[0].body, data);
  }
}

// A given content type wins over the one the name suggests, and a name without an extension gives
// the general binary type. A Content-Length passed by the caller limits the upload: of the ten
// bytes only the first four, "0123", are sent.
TEST(PutObject, ContentTypeAndLengthFromTheCaller) {
  FakeCluster cluster;
  Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
  ASSERT_TRUE(conn.LogIn().ok());
  std::string data = "0123456789";
  ASSERT_TRUE(conn.PutObject("c", "a.html", Body::Bytes(data), true, "", "application/x-custom", {}).ok());
  ASSERT_TRUE(
      conn.PutObject("c", "b", Body::Bytes(data), true, "", "", {{"Content-Length", "4"}, {"X-Object-Meta-K", "v"}})
          .ok());
  auto seen = cluster.Requests("/v1/");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-custom");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[1].body, "0123");
  EXPECT_EQ(seen[1].Header("Content-Length"), "4");
  EXPECT_EQ(seen[1].Header("X-Object-Meta-K"), "v");
}

// A page holds up to 1000 names, and only a shorter page ends the listing. So 999 objects take one
// request, 1000 take two with the second one empty, 2000 take three and 2500 take three (1000,
// 1000, 500).
TEST(Listing, PagesWithTheLastNameAsMarker) {
  struct Case {
    int objects;
    size_t requests;
  } cases[] = {{0, 1}, {5, 1}, {999, 1}, {1000, 2}, {2000, 3}, {2500, 3}};
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (int i = 0; i < c.objects; ++i) {
      char buf[40];
      // The zero-padded number makes the order of creation the sorted order, which upper_bound
      // below needs. The space, "?", "#", "%" and "ü" make sure that a marker is escaped properly
      // in the query; "%%" prints a single percent sign.
      std::snprintf(buf, sizeof buf, "dir/name %05d?#%%ü", i);
      names.push_back(buf);
    }
    FakeCluster cluster;
    cluster.on_get = [&](const httplib::Request& req, httplib::Response& res) {
      size_t start = 0;
      if (req.has_param("marker")) {
        // Finds the first name after the marker, so the marker itself is not listed again: with
        // the name at index 999 as marker, the page starts at index 1000.
        start = std::upper_bound(names.begin(), names.end(), req.get_param_value("marker")) - names.begin();
      }
      // The client has to send a limit with each page, as stoul throws on an empty text.
      size_t limit = std::stoul(req.get_param_value("limit"));
      size_t end = std::min(names.size(), start + limit);
      if (req.get_param_value("format") == "json") {
        json page = json::array();
        for (size_t i = start; i < end; ++i)
          page.push_back({{"name", names[i]},
                          {"bytes", i},
                          {"hash", "h"},
                          {"content_type", "x/y"},
                          {"last_modified", "2024-01-02T03:04:05.678900"}});
        res.set_content(page.dump(), "application/json");
      } else {
        std::string text;
        for (size_t i = start; i < end; ++i) text += names[i] + "\n";
        // An empty plain-text listing is answered with 204, so the client must take that as the
        // end and not as an error. The JSON form sends "[]" with 200 instead.
        res.status = text.empty() ? 204 : 200;
        res.set_content(text, "text/plain");
      }
    };
    Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
    ASSERT_TRUE(conn.LogIn().ok());

    auto listing = conn.ListObjects("c");
    ASSERT_TRUE(listing.ok()) << listing.error().message();
    ASSERT_EQ(listing.value().size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(listing.value()[i].name, names[i]);
    auto seen = cluster.Requests("/v1/");
    ASSERT_EQ(seen.size(), c.requests) << c.objects;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].path, "/v1/AUTH_t/c");
      EXPECT_EQ(seen[i].params.find("format")->second, "json");
      EXPECT_EQ(seen[i].params.find("limit")->second, "1000");
      if (i == 0) {
        EXPECT_EQ(seen[i].params.count("marker"), 0u);
      } else {
        // The marker of request i is the last name of the page before: names[999] for the second
        // request and names[1999] for the third.
        EXPECT_EQ(seen[i].params.find("marker")->second, names[i * 1000 - 1]);
      }
    }

    auto plain = conn.ListObjectNames("c");
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(plain.value(), names);
    auto all = cluster.Requests("/v1/");
    // The name-only listing pages in the same way, which doubles the total. Its first request is
    // therefore at index c.requests, and it asks for no "format".
    ASSERT_EQ(all.size(), 2 * c.requests);
    EXPECT_EQ(all[c.requests].params.count("format"), 0u);
  }
}

// The three entries are an ordinary object, one with an slo_etag, whose quotes are removed, and a
// "subdir", which becomes an entry with that name and the pseudo_dir mark. 946684799 is the last
// second of 1999 in UTC.
TEST(Listing, EntriesKeepTheirFields) {
  FakeCluster cluster;
  cluster.on_get = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([
      {"name":"a","bytes":12,"hash":"abc","content_type":"text/plain","last_modified":"2024-01-02T03:04:05.678900"},
      {"name":"big","bytes":7,"hash":"def","content_type":"application/octet-stream",
       "last_modified":"1999-12-31T23:59:59","slo_etag":"\"0123\""},
      {"subdir":"photos/"}
    ])",
                    "application/json");
  };
  Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
  ASSERT_TRUE(conn.LogIn().ok());
  auto listing = conn.ListObjects("c");
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  ASSERT_EQ(listing.value().size(), 3u);
  const auto& a = listing.value()[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.bytes, 12);
  EXPECT_EQ(a.hash, "abc");
  EXPECT_EQ(a.content_type, "text/plain");
  EXPECT_EQ(a.last_modified, 1704164645);
  EXPECT_TRUE(a.slo_etag.empty());
  EXPECT_FALSE(a.pseudo_dir);
  EXPECT_EQ(listing.value()[1].last_modified, 946684799);
  EXPECT_EQ(listing.value()[1].slo_etag, "0123");
  EXPECT_EQ(listing.value()[2].name, "photos/");
  EXPECT_TRUE(listing.value()[2].pseudo_dir);
}

// The first page is full with exactly 1000 entries, so the client must ask for another, and that
// one fails. ListObjects() returns the error, while the streaming form has by then passed on the
// entries of the first page.
TEST(Listing, AFailedPageKeepsWhatWasFetched) {
  FakeCluster cluster;
  int calls = 0;
  cluster.on_get = [&](const httplib::Request&, httplib::Response& res) {
    if (++calls > 1) {
      res.status = 503;
      return;
    }
    json page = json::array();
    // Counting from 1000 keeps the names equally long and thus sorted, from "n1000" to "n1999".
    for (int i = 0; i < 1000; ++i) page.push_back({{"name", "n" + std::to_string(1000 + i)}, {"bytes", 1}});
    res.set_content(page.dump(), "application/json");
  };
  Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
  ASSERT_TRUE(conn.LogIn().ok());
  auto listing = conn.ListObjects("c");
  EXPECT_EQ(listing.error().message(), "HTTP Error: 503: 503 Service Unavailable");
  EXPECT_EQ(listing.error().http_status(), 503);
  // The streaming form hands over every entry of the pages that arrived before the failure.
  std::vector<std::string> fetched;
  // Starts the fake's count again, so the second listing too gets one full page before the
  // failure.
  calls = 0;
  Error err = conn.ListObjectsEach("c", [&](ObjectEntry&& e) { fetched.push_back(e.name); });
  EXPECT_EQ(err.message(), "HTTP Error: 503: 503 Service Unavailable");
  ASSERT_EQ(fetched.size(), 1000u);
  EXPECT_EQ(fetched.front(), "n1000");
  EXPECT_EQ(fetched.back(), "n1999");
}

// The fake answers the HEAD through on_get. httplib sends the length of the content but not the
// content, so the size of 4321 can come only from Content-Length. The kind follows from which
// large-object header is present, and the quotes around the Etag are removed.
TEST(HeadObject, SizeTimeEtagAndKind) {
  struct Case {
    httplib::Headers answer;
    LargeObjectKind kind;
  } cases[] = {
      {{{"Etag", "\"abc\""}}, LargeObjectKind::None},
      {{{"Etag", "abc"}, {"X-Static-Large-Object", "True"}}, LargeObjectKind::Static},
      {{{"Etag", "abc"}, {"X-Object-Manifest", "segs/prefix"}}, LargeObjectKind::Dynamic},
  };
  for (const auto& c : cases) {
    FakeCluster cluster;
    cluster.on_get = [&](const httplib::Request&, httplib::Response& res) {
      for (const auto& [k, v] : c.answer) res.set_header(k.c_str(), v);
      res.set_header("Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT");
      res.set_header("X-Object-Meta-Vesk-Md5", "m");
      res.set_content(std::string(4321, 'x'), "image/png");
    };
    Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
    ASSERT_TRUE(conn.LogIn().ok());
    auto head = conn.HeadObject("c", "o");
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_EQ(head.value().size, 4321);
    EXPECT_EQ(head.value().content_type, "image/png");
    EXPECT_EQ(head.value().last_modified, 1704164645);
    EXPECT_EQ(head.value().etag, "abc");
    EXPECT_EQ(head.value().kind, c.kind);
    // Set as "X-Object-Meta-Vesk-Md5" and found in lower case: the lookup ignores the case of
    // header names.
    EXPECT_EQ(head.value().headers["x-object-meta-vesk-md5"], "m");
  }
}

// The address for cluster information is derived from the storage URL: "/prefix/v1/AUTH_t" leads
// to "/prefix/info", so whatever stands before the version is kept.
TEST(ClusterInfo, ReadFromTheStorageHostWithoutToken) {
  FakeCluster cluster;
  // Set before the login, because the connection learns its storage URL from the login's answer.
  cluster.storage_path = "/prefix/v1/AUTH_t";
  cluster.info_body = R"({"swift":{"version":"9"},"slo":{}})";
  Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
  ASSERT_TRUE(conn.LogIn().ok());
  auto info = conn.ReadClusterInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info.value()["swift"]["version"], "9");
  auto seen = cluster.Requests("/prefix/info");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("X-Auth-Token"), "");
  EXPECT_EQ(seen[0].Header("User-Agent"), "");

  cluster.info_status = 404;
  EXPECT_EQ(conn.ReadClusterInfo().error().message(), "Invalid status code for info request: 404");
}

// Of the three calls two reach the server. The first fails and is not remembered, the second
// succeeds through the copy, and the third, on the original connection, is served from the result
// the copy fetched.
TEST(ClusterInfo, CachedOnceForAllCopies) {
  FakeCluster cluster;
  cluster.info_body = R"({"slo":{"max_manifest_segments":1000}})";
  Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
  ASSERT_TRUE(conn.LogIn().ok());
  Connection copy = conn;
  cluster.info_status = 500;
  EXPECT_FALSE(copy.CachedClusterInfo().ok()) << "a failure is not kept";
  cluster.info_status = 200;
  EXPECT_TRUE(copy.CachedClusterInfo().ok());
  auto again = conn.CachedClusterInfo();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()["slo"]["max_manifest_segments"], 1000);
  EXPECT_EQ(cluster.Requests("/info").size(), 2u);
}

// GetInfo() returns no error: whatever it cannot read stays empty and, in some cases, leaves a
// line in the log. Policies that are no object or have no text as name are skipped, and a
// "default" that is no boolean counts as false, as with "bronze".
TEST(GetInfo, VersionPoliciesAndMessages) {
  struct Case {
    int status;
    std::string body;
    std::string version;
    std::map<std::string, bool> policies;
    std::vector<std::string> lines;  // expected log text, in order
  } cases[] = {
      {404, "", "", {}, {"ERROR: ", "Server doesn't support querying info"}},
      {200, "not json", "", {}, {"Server doesn't support querying info"}},
      {200, R"({"x":1})", "", {}, {}},
      {200, R"({"swift":"2.30"})", "", {}, {}},
      {200,
       R"({"swift":{"version":"2.30.1","policies":[{"name":"gold","default":true},{"name":"silver"},
          "junk",{"noname":1},{"name":7},{"name":"bronze","default":"yes"}]}})",
       "2.30.1",
       {{"gold", true}, {"silver", false}, {"bronze", false}},
       {"INFO: ", "Swift version 2.30.1"}},
      {200,
       R"({"swift":{"version":"1"}})",
       "1",
       {},
       {"Swift version 1", "ERROR: ", "Can't find storage polices from /info API"}},
      {200, R"({"swift":{"policies":{}}})", "", {}, {"Can't find storage polices from /info API"}},
  };
  for (const auto& c : cases) {
    FakeCluster cluster;
    cluster.info_status = c.status;
    cluster.info_body = c.body;
    Connection conn("u", "k", cluster.Url("/auth/v1.0"), "vesk/test");
    ASSERT_TRUE(conn.LogIn().ok());
    // Started after the login, so the log holds what GetInfo() writes and the cases without lines
    // can demand an empty text.
    LogCapture capture;
    SwiftInfo info = GetInfo(conn);
    EXPECT_EQ(info.version, c.version) << c.body;
    EXPECT_EQ(info.policies, c.policies) << c.body;
    std::string text = capture.Text();
    size_t pos = 0;
    for (const auto& line : c.lines) {
      // Each search begins where the previous text was found, which checks the order as well as
      // the presence. A text listed twice would match the same place again.
      pos = text.find(line, pos);
      ASSERT_NE(pos, std::string::npos) << "missing " << line << " in:\n" << text;
    }
    if (c.lines.empty()) {
      EXPECT_EQ(text, "") << c.body;
    }
  }
}

// Bind() hands a failed login back as an error, while NewConnection() returns a connection that is
// simply not authenticated. The configured version ends up in the User-Agent of the login request
// as "vesk/9.8.7".
TEST(Bind, AuthenticatesOrLogsWhyNot) {
  FakeCluster cluster;
  Config config;
  config.User = "u";
  config.Key = "k";
  config.Auth = cluster.Url("/auth/v1.0");
  config.Run.Version = "9.8.7";
  auto good = Bind(config);
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_TRUE(good.value().Authenticated());
  EXPECT_EQ(good.value().UserAgent(), "vesk/9.8.7");
  EXPECT_EQ(cluster.Requests("/auth")[0].Header("User-Agent"), "vesk/9.8.7");

  config.Auth = cluster.Url("/auth");
  // Created after the successful Bind(), so the log lines checked below belong to the failing
  // attempts.
  LogCapture capture;
  auto bad = Bind(config);
  EXPECT_EQ(bad.error().message(), "Can't find AuthVersion in AuthUrl - set explicitly");
  EXPECT_TRUE(bad.error().IsInvalidInput());
  EXPECT_FALSE(NewConnection(config).Authenticated());
  EXPECT_NE(capture.Text().find("ERROR: "), std::string::npos);
  EXPECT_NE(
      capture.Text().find("Connecting " + config.Auth + ", error: Can't find AuthVersion in AuthUrl - set explicitly"),
      std::string::npos)
      << capture.Text();
}

// Header names match the prefix in any case. The returned keys are the rest of the name in lower
// case: "X-Object-Meta-Vesk-Dedup-Anchor" becomes "dedup-anchor". A prefix that fits no header
// gives an empty map.
TEST(MetadataByPrefix, CanonicalNamesAndLowerCaseKeys) {
  Headers headers{{"X-Object-Meta-Vesk-MD5", "a"},
                  {"x-object-meta-vandrel-md5", "b"},
                  {"X-Container-Object-Count", "3"},
                  {"X-Object-Meta-Vesk-Dedup-Anchor", "7"},
                  {"Content-Type", "text/plain"}};
  EXPECT_EQ(MetadataByPrefix(headers, "x-object-meta-vesk-"),
            (std::map<std::string, std::string>{{"md5", "a"}, {"dedup-anchor", "7"}}));
  EXPECT_EQ(MetadataByPrefix(headers, "X-OBJECT-META-VANDREL-"), (std::map<std::string, std::string>{{"md5", "b"}}));
  EXPECT_EQ(MetadataByPrefix(headers, "x-container-"), (std::map<std::string, std::string>{{"object-count", "3"}}));
  EXPECT_TRUE(MetadataByPrefix(headers, "x-account-").empty());
}

}  // namespace
}  // namespace vesk
