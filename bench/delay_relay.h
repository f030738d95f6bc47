// A TCP relay on loopback that behaves like a slow link: every byte is held back a fixed delay
// in each direction, and each direction's bytes, summed over all connections, leave no faster
// than a rate cap. What a direction holds is bounded (the link's bytes in flight plus a small
// queue), so a sender is slowed down by its own TCP window as on a real link. Benchmarks only.
// The relay owns its threads (an accepting thread, two per direction of each connection); the
// destructor stops and joins them all. Port() and Connections() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vesk/base/thread.h"

namespace vesk::bench {

class DelayRelay {
 public:
  // Forwards connections to 127.0.0.1:`upstream_port`; `delay_ms` each way, `rate` bytes per
  // second each way (0: no cap). Listens on a free loopback port.
  DelayRelay(int upstream_port, int delay_ms, uint64_t rate);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int Port() const { return port_; }
  // Connections accepted so far.
  uint64_t Connections() const { return connections_.load(); }

  struct Pace;  // the rate cap of one direction, shared by all connections

 private:
  struct Pipe;
  void Accept(StopToken stop);

  const int upstream_port_;
  const int delay_ms_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> connections_{0};
  std::unique_ptr<Pace> up_;
  std::unique_ptr<Pace> down_;
  std::mutex mu_;  // guards pipes_
  std::vector<std::unique_ptr<Pipe>> pipes_;
  Thread acceptor_;
};

}  // namespace vesk::bench
