/*
 * Runs numbered tasks on a bounded number of threads and stores single objects with an MD5 check.
 * RunInFlight lets the calling thread and its helpers draw indexes from one locked counter until
 * the tasks run out or one fails. PutVerified settles on one digest per request, either the
 * caller's or the one the connection takes.
 */
#include "vesk/store/upload_util.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "vesk/base/logging.h"

namespace vesk {

std::string NormalizeEtag(std::string etag) {
  etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
  return AsciiLower(etag);
}

Error RunInFlight(size_t count, int in_flight, const std::function<Error(size_t index, int slot)>& task) {
  std::mutex mu;
  size_t next = 0;  // under mu
  Error first;      // under mu
  bool failed = false;
  auto loop = [&](int slot) {
    for (;;) {
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mu);
        // A failure stops new tasks from starting; those already under way still finish, and only
        // the first error recorded is kept.
        if (failed || next >= count) return;
        index = next++;
      }
      Error err = task(index, slot);
      if (err) {
        std::lock_guard<std::mutex> lock(mu);
        if (!failed) {
          failed = true;
          first = err;
        }
      }
    }
  };
  // The calling thread counts as one: 5 tasks with `in_flight` 2 start one helper. Zero or
  // negative `in_flight` means 1.
  const size_t wanted = std::min<size_t>(count, static_cast<size_t>(std::max(in_flight, 1)));
  {
    std::vector<std::jthread> helpers;
    for (size_t k = 1; k < wanted; ++k) {
      try {
        helpers.emplace_back(loop, static_cast<int>(k));
      } catch (const std::system_error& e) {
        VLOG_DEBUG("%d of %d threads for requests in flight: %s", k, wanted, e.what());
        // Fewer threads still complete the work, since indexes belong to no particular thread.
        break;
      }
    }
    loop(0);
  }  // joins
  return first;
}

Result<Headers> PutVerified(Connection& conn, const std::string& container, const std::string& object, const Body& body,
                            const std::string& md5, const std::string& content_type, const Headers& headers,
                            Headers* answered) {
  // Without a digest the client hashes the bytes it sends and checks the returned Etag.
  if (md5.empty()) return conn.PutObject(container, object, body, true, "", content_type, headers, answered);
  // With one, nothing is hashed again: the cluster checks the bytes against the Etag sent,
  // and the Etag it returns must be that digest.
  StorageRequest req = StorageRequest::To("PUT", container, object);
  req.headers = headers;
  // Set after the caller's headers are copied, so these two values replace any of the same name.
  req.headers["Content-Type"] = content_type.empty() ? ContentTypeFor(object) : content_type;
  req.headers["Etag"] = md5;
  req.has_body = true;
  req.body = body;
  auto res = conn.Send(req);
  if (!res.ok()) return res.error();
  // Filled before the status is judged, so the caller can log the headers of a refused PUT.
  if (answered) *answered = res.value().headers;
  if (Error e = StatusError(res.value(), false)) return e;
  auto etag = res.value().headers.find("Etag");
  // A missing Etag counts as a mismatch. `md5` must be lower case without quotes, as only the
  // returned value is normalised.
  if (etag == res.value().headers.end() || NormalizeEtag(etag->second) != md5) {
    return Error(ErrorCode::kCorrupted, "Object Corrupted");
  }
  return std::move(res.value().headers);
}

}  // namespace vesk
