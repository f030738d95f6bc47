// Message digests (MD5, SHA-1, SHA-256) and random bytes from the system's cryptography:
// OpenSSL's libcrypto on Unix, CNG (bcrypt) on Windows. A Digest belongs to one stream and is
// not for concurrent use; the free functions are safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::platform {

enum class DigestKind { kMd5, kSha1, kSha256 };

class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // Starts a new stream.
  void Reset();
  void Add(const void* data, size_t n);
  void Add(std::string_view data) { Add(data.data(), data.size()); }
  // The raw digest of everything added since the last Reset; Reset before reusing the stream.
  std::string Finish();

  // The raw digest of a block in one call.
  static std::string Of(DigestKind kind, std::string_view data);

 private:
  struct State;
  DigestKind kind_;
  std::unique_ptr<State> state_;
};

// Fills `out` with `n` bytes from the system's cryptographic random source; false when the
// source failed.
[[nodiscard]] bool RandomBytes(void* out, size_t n);

}  // namespace vesk::platform
