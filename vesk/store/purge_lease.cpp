/*
 * Asks for the lease object with one counted HEAD and inverts the answer: found is a conflict, not
 * found is success. Any other failure is passed on with its code, since absence was not confirmed.
 */
#include "vesk/store/purge_lease.h"

#include "vesk/base/format.h"
#include "vesk/store/dedup_manifest.h"

namespace vesk {

Error CheckPurgeLease(Connection& conn, const std::string& container, const std::shared_ptr<Statistic>& stat) {
  if (stat) stat->HTTPRequests.HEAD.fetch_add(1);
  auto lease = conn.HeadObject(container, kPurgeLease);
  if (lease.ok()) return Error(ErrorCode::kConflict, Format("a purge holds the lease %s/%s", container, kPurgeLease));
  if (lease.error().IsNotFound()) return Error();
  return Error(lease.error().code(),
               Format("the purge lease %s/%s cannot be checked: %s", container, kPurgeLease, lease.error().message()));
}

}  // namespace vesk
