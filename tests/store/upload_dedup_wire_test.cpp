// What a deduplicated upload puts on the wire, counted by a TCP relay in front of the local
// Swift: a chunk the cluster holds already is answered before its body is sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"
#include "tests/support/upload_support.h"
#include "vesk/base/thread.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/in_flight.h"
#include "vesk/store/swift_object.h"

namespace vesk {
namespace {

using test::LocalSwift;
using test::PseudoRandomBytes;
using test::UniqueName;

// Relays every connection on a free loopback port to 127.0.0.1:`upstream_port` and counts the
// bytes that go upstream. Owns its threads; the destructor stops and joins them.
class CountingRelay {
 public:
  explicit CountingRelay(int upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = Thread([this](StopToken stop) { Accept(stop); });
  }
  ~CountingRelay() {
    acceptor_.request_stop();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : pumps_) t.request_stop();
    pumps_.clear();  // joins
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  uint64_t UpBytes() const { return up_.load(); }
  void Reset() { up_.store(0); }

 private:
  void Accept(StopToken stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server](StopToken s) { Pump(s, client, server, &up_); });
      pumps_.emplace_back([this, client, server](StopToken s) { Pump(s, server, client, nullptr); });
    }
  }

  // Copies `from` to `to` until the end of `from`, counting into `count` when given.
  static void Pump(StopToken stop, int from, int to, std::atomic<uint64_t>* count) {
    char buf[65536];
    while (!stop.stop_requested()) {
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (count) count->fetch_add(static_cast<uint64_t>(n));
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  const int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> up_{0};
  std::mutex mu_;  // guards pumps_ and fds_
  std::vector<Thread> pumps_;
  std::vector<int> fds_;
  Thread acceptor_;
};

class UploadDedupWire : public test::UploadFixture {
 protected:
  std::string Tag() const override { return "dedupwire"; }
  bool Dedup() const override { return true; }
};

// Uploading a file twice through the relay: the first upload sends every byte, the second
// finds every chunk and sends none of their bytes (the PUTs of the chunks it tries first are
// answered 412 before their bodies; the rest are found by a HEAD).
TEST_F(UploadDedupWire, AnExistingChunkIsNotSentAgain) {
  const std::string auth = LocalSwift().auth;
  const auto colon = auth.find(':', auth.find("//"));
  CountingRelay relay(std::stoi(auth.substr(colon + 1)));
  ASSERT_NE(relay.port(), 0);
  test::SwiftEnv env = LocalSwift();
  Connection conn(env.user, env.key,
                  auth.substr(0, colon + 1) + std::to_string(relay.port()) + auth.substr(auth.find('/', colon)),
                  "vesk/test");
  ASSERT_TRUE(conn.LogIn().ok());
  ASSERT_NE(conn.StorageUrl().find(":" + std::to_string(relay.port()) + "/"), std::string::npos);

  Folder f = MakeFolder();
  f.Anchor = 16;  // 64 KiB chunks on average: the bytes of a request's headers are few beside them
  const std::string content = PseudoRandomBytes(3 << 20, 21);
  SwiftObject job = Job("twice.bin", 1 << 20, content, f);
  relay.Reset();
  ASSERT_GT(job.Put(conn), 0);
  EXPECT_GE(relay.UpBytes(), content.size());
  const uint64_t chunks = stat_->DedupUploads.TotalSegments.load();
  ASSERT_GT(chunks, static_cast<uint64_t>(kChunksInFlight));

  const uint64_t puts = stat_->HTTPRequests.PUT.load();
  relay.Reset();
  ASSERT_GT(job.Put(conn), 0);
  EXPECT_EQ(stat_->DedupUploads.DuplicatedSegments.load(), chunks);
  EXPECT_GT(stat_->HTTPRequests.PUT.load(), puts + 1);  // chunk PUTs answered 412, and the manifest
  // Request headers and the manifest only: well below one chunk's bytes.
  EXPECT_LT(relay.UpBytes(), 32u << 10) << relay.UpBytes();
  // The manifest lists the file's chunks in order (reading the object back would be slow: the
  // cluster paces reads of long segment lists).
  uint64_t offset = 0;
  for (const auto& e : RawManifest("twice.bin")) {
    EXPECT_EQ(e.etag, get_md5_from_bytes(std::string_view(content).substr(offset, e.size)));
    offset += e.size;
  }
  EXPECT_EQ(offset, content.size());
}

}  // namespace
}  // namespace vesk
