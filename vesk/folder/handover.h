// A hand-over queue without capacity: Put returns only when a taker has the item, so producers
// run at the takers' pace. Any number of producer and taker threads may use one queue. The
// queue also counts the items that takers hold (taken and not yet Finished), so an owner can
// wait until every handed-over item has been dealt with.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "vesk/base/thread.h"

namespace vesk {

template <typename T>
class HandoverQueue {
 public:
  // Offers the item and waits until a taker has it. False (the item not handed over) when
  // `stop` was requested or the queue was closed first.
  bool Put(T item, StopToken stop) {
    Offer offer{std::move(item)};
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return false;
    offers_.push_back(&offer);
    takers_cv_.notify_one();
    producers_cv_.wait(lock, stop, [&] { return offer.taken || closed_; });
    if (offer.taken) return true;
    for (auto it = offers_.begin(); it != offers_.end(); ++it) {
      if (*it == &offer) {
        offers_.erase(it);
        break;
      }
    }
    return false;
  }

  // Waits for an offered item; nullopt when `stop` was requested or the queue was closed.
  // Every item returned must be reported back with Finished.
  std::optional<T> Take(StopToken stop) {
    std::unique_lock<std::mutex> lock(mu_);
    takers_cv_.wait(lock, stop, [&] { return !offers_.empty() || closed_; });
    if (offers_.empty()) return std::nullopt;
    Offer* offer = offers_.front();
    offers_.pop_front();
    std::optional<T> item(std::move(offer->item));
    offer->taken = true;
    ++held_;
    producers_cv_.notify_all();
    return item;
  }

  // A taker is done with an item it took.
  void Finished() {
    std::lock_guard<std::mutex> lock(mu_);
    --held_;
    idle_cv_.notify_all();
  }

  // Waits until no taker holds an item; false when `stop` was requested first.
  bool WaitIdle(StopToken stop) {
    std::unique_lock<std::mutex> lock(mu_);
    return idle_cv_.wait(lock, stop, [&] { return held_ == 0; });
  }

  // Wakes every waiting producer and taker; later calls return at once.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    producers_cv_.notify_all();
    takers_cv_.notify_all();
  }

  size_t Waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return offers_.size();
  }
  int Held() const {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }

 private:
  struct Offer {
    T item;
    bool taken = false;
  };
  mutable std::mutex mu_;  // guards offers_, held_, closed_ and the offers' fields
  StopCondition producers_cv_;
  StopCondition takers_cv_;
  StopCondition idle_cv_;
  std::deque<Offer*> offers_;
  int held_ = 0;
  bool closed_ = false;
};

}  // namespace vesk
