// Authentication against the identity service: v1 (X-Auth-User/X-Auth-Key), v2 (password or
// API-key form, with the project as tenant) and v3 (password with domains, optionally scoped to
// a project). An Authenticator is not thread-safe: the connection serialises its exchanges.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vesk/base/error.h"
#include "vesk/store/http.h"

namespace vesk {

// Where identity v3 finds the user and which project its token is for, as an operator names
// them; an id wins over the name beside it. Unset: the user lives in Keystone's "Default"
// domain, the project in the user's domain, and without a project Keystone scopes the token
// to the user's default project. Identity v2 sends the project as the tenant.
struct IdentityScope {
  std::string user_domain_name{};
  std::string user_domain_id{};
  std::string project_name{};
  std::string project_id{};
  std::string project_domain_name{};
  std::string project_domain_id{};
};

struct Credentials {
  std::string storage_url;
  std::string token;
};

class Authenticator {
 public:
  Authenticator() = default;
  Authenticator(std::string user, std::string key, std::string auth_url, std::string user_agent, IdentityScope scope);

  // One exchange (with its single repeat on 400/401); every HTTP request counts in `requests`.
  // The key never appears in an error text.
  [[nodiscard]] Result<Credentials> Authenticate(long timeout_ms, std::atomic<uint64_t>& requests);

  const std::string& user_agent() const { return user_agent_; }

 private:
  std::string user_;
  std::string key_;
  std::string auth_url_;
  std::string user_agent_;
  IdentityScope scope_;
  // v2: until one body form has worked, every new attempt switches to the other form.
  bool v2_not_first_ = false;
  bool v2_use_api_key_ = false;
  bool v2_api_key_ok_ = false;
};

// The storage URL and token of a successful identity answer (status already checked) of
// `version` (1: headers; 2, 3: the JSON body, v3's token in "X-Subject-Token"). `key` is masked
// wherever the answer's text reaches an error.
[[nodiscard]] Result<Credentials> ReadIdentityAnswer(int version, const HttpResponse& resp, const std::string& key);

}  // namespace vesk
