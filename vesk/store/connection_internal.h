// The state every copy of a Connection shares. Internal to the store's connection files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "vesk/base/token_bucket.h"
#include "vesk/store/auth.h"
#include "vesk/store/connection.h"

namespace vesk {

struct Connection::Shared {
  int retries = 3;
  std::atomic<long> connect_timeout_ms{10000};
  std::atomic<long> transfer_timeout_ms{60000};

  // Serialises authentication exchanges of all copies; guards `auth`.
  std::mutex auth_mu;
  Authenticator auth;

  // Guards the cached information document.
  std::mutex info_mu;
  bool info_cached = false;
  nlohmann::json info;

  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> reauthentications{0};
  std::atomic<uint64_t> network_retries{0};
  std::atomic<uint64_t> put_body_bytes{0};

  // The upload rate of all copies; null: not limited. Set before the copies are in use.
  std::shared_ptr<TokenBucket> upload_limit;
};

namespace store_internal {

// A decimal header or listing value; 0 when empty or unreadable.
int64_t ToInt(const std::string& s);

}  // namespace store_internal
}  // namespace vesk
