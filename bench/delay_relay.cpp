/*
 * Relays TCP connections from a loopback port to another port on loopback, adding a delay and,
 * when the rate is not zero, a bandwidth cap. An accepting thread pairs each client with an
 * upstream socket and starts two directions. In each, a reader stamps the received bytes with an
 * earliest departure time and queues them, and a writer holds them until that time and their slot
 * under the cap have both come. The bounded queue is the backpressure: a full one stops the
 * reader, so TCP slows the sender. Connections share one pacer per direction, so the pipes must be
 * gone before the pacers are.
 */
#include "bench/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>

namespace vesk::bench {

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPiece = 64 * 1024;
// Queue on top of the bytes in flight, as a router in the path would hold.
constexpr uint64_t kQueueBytes = 256 * 1024;

// send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return; without it SIGPIPE would by default end the process.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Serialises the bytes of one direction at the rate cap: each piece gets the next free slot.
struct DelayRelay::Pace {
  explicit Pace(uint64_t rate) : rate(rate) {}
  // When the piece of `n` bytes may start.
  Clock::time_point Reserve(size_t n) {
    if (rate == 0) return Clock::now();
    std::lock_guard<std::mutex> lock(mu);
    auto now = Clock::now();
    // Idle time earns no credit: a slot that lies in the past is moved up to now, so a quiet link
    // cannot burst above the rate afterwards.
    if (next < now) next = now;
    auto start = next;
    // At a rate of 1,000,000 bytes per second, a piece of 65,536 bytes moves the next slot 65.536
    // ms on.
    next += std::chrono::nanoseconds(static_cast<int64_t>(1e9 * static_cast<double>(n) / static_cast<double>(rate)));
    return start;
  }
  const uint64_t rate;
  std::mutex mu;
  Clock::time_point next = Clock::now();
};

// One relayed connection: two directions, each a reading and a writing thread around a queue
// of pieces stamped with the time they may leave.
struct DelayRelay::Pipe {
  struct Direction {
    int from = -1;
    int to = -1;
    Pace* pace = nullptr;
    std::chrono::milliseconds delay{0};
    // Tested before a receive, so held can pass it by just under one piece. At 10,000,000 bytes
    // per second and 50 ms it is 262,144 + 500,000 = 762,144; without a cap, 524,288.
    uint64_t limit = 0;  // bytes held at most
    std::mutex mu;
    StopCondition cv;
    std::deque<std::pair<Clock::time_point, std::string>> pieces;
    uint64_t held = 0;
    bool ended = false;  // the reading side saw the end or an error
    std::atomic<int>* finished = nullptr;
    Thread reader, writer;

    void Read(StopToken stop) {
      std::string buf(kPiece, '\0');
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mu);
          if (!cv.wait(lock, stop, [&] { return held < limit; })) break;
        }
        ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu);
        pieces.emplace_back(Clock::now() + delay, buf.substr(0, static_cast<size_t>(n)));
        held += static_cast<uint64_t>(n);
        cv.notify_all();
      }
      std::lock_guard<std::mutex> lock(mu);
      ended = true;
      cv.notify_all();
    }

    void Write(StopToken stop) {
      for (;;) {
        std::pair<Clock::time_point, std::string> piece;
        {
          std::unique_lock<std::mutex> lock(mu);
          if (!cv.wait(lock, stop, [&] { return !pieces.empty() || ended; })) return;
          // Reached with an empty queue only after the reader has ended, so queued bytes are still
          // delivered before the end is passed on.
          if (pieces.empty()) break;
          piece = std::move(pieces.front());
          pieces.pop_front();
        }
        // The later of the two times counts, not their sum: a piece ready at 50 ms whose slot
        // starts at 20 ms leaves at 50 ms.
        auto at = std::max(piece.first, pace->Reserve(piece.second.size()));
        std::this_thread::sleep_until(at);
        bool ok = WriteAll(to, piece.second.data(), piece.second.size());
        {
          std::lock_guard<std::mutex> lock(mu);
          // Released only after the send, so a piece that is waiting or being written still counts
          // against the limit.
          held -= piece.second.size();
          cv.notify_all();
        }
        if (!ok) {
          ::shutdown(from, SHUT_RD);
          finished->fetch_add(1);
          return;
        }
      }
      ::shutdown(to, SHUT_WR);
      finished->fetch_add(1);
    }
  };

  Pipe(int client, int server) : client_fd(client), server_fd(server) {}
  // The shutdowns come first because a stop request does not wake a thread blocked in recv or
  // send. The descriptors are closed after the joins, so no thread can touch a number the system
  // has already reused.
  ~Pipe() {
    ::shutdown(client_fd, SHUT_RDWR);
    ::shutdown(server_fd, SHUT_RDWR);
    for (Direction* d : {&up, &down}) {
      d->reader.request_stop();
      d->writer.request_stop();
      if (d->reader.joinable()) d->reader.join();
      if (d->writer.joinable()) d->writer.join();
    }
    ::close(client_fd);
    ::close(server_fd);
  }

  void Start(Pace* up_pace, Pace* down_pace, int delay_ms) {
    auto setup = [&](Direction& d, int from, int to, Pace* pace) {
      d.finished = &finished;
      d.from = from;
      d.to = to;
      d.pace = pace;
      d.delay = std::chrono::milliseconds(delay_ms);
      // The bytes the link holds in flight, plus a queue.
      d.limit = kQueueBytes + (pace->rate ? pace->rate * static_cast<uint64_t>(delay_ms) / 1000 : 4 * kPiece);
      // The threads keep a reference to the direction, so its fields are set before they start and
      // the pipe must stay at one address.
      d.reader = Thread([&d](StopToken st) { d.Read(st); });
      d.writer = Thread([&d](StopToken st) { d.Write(st); });
    };
    setup(up, client_fd, server_fd, up_pace);
    setup(down, server_fd, client_fd, down_pace);
  }

  // Both writing threads have ended: the connection can go.
  bool Done() const { return finished.load() == 2; }

  int client_fd;
  int server_fd;
  // Each writer adds one as it finishes. An end in one direction closes just that half, and the
  // other keeps flowing until its own end.
  std::atomic<int> finished{0};
  Direction up;
  Direction down;
};

DelayRelay::DelayRelay(int upstream_port, int delay_ms, uint64_t rate)
    : upstream_port_(upstream_port),
      delay_ms_(delay_ms),
      up_(std::make_unique<Pace>(rate)),
      down_(std::make_unique<Pace>(rate)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 256) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = Thread([this](StopToken st) { Accept(st); });
}

DelayRelay::~DelayRelay() {
  // The acceptor is joined before the pipes are cleared, so it cannot add another one behind the
  // clearing.
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard<std::mutex> lock(mu_);
  pipes_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void DelayRelay::Accept(StopToken stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout bounds how long a stop request goes unnoticed while no client arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in up{};
    up.sin_family = AF_INET;
    up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    int one = 1;
    // Small socket buffers: what the link holds is the relay's bounded queue, not the kernel's.
    int buffer = static_cast<int>(kQueueBytes);
    for (int fd : {client, server}) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    connections_.fetch_add(1);
    auto pipe = std::make_unique<Pipe>(client, server);
    pipe->Start(up_.get(), down_.get(), delay_ms_);
    std::lock_guard<std::mutex> lock(mu_);
    // Finished pipes are dropped only when another connection arrives; until then, or until the
    // relay is destroyed, they keep their sockets.
    std::erase_if(pipes_, [](const std::unique_ptr<Pipe>& p) { return p->Done(); });
    pipes_.push_back(std::move(pipe));
  }
}

}  // namespace vesk::bench
