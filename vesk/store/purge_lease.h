// The check of the purge's lease right before a manifest is written, for the segmented and the
// deduplicated uploads. Any thread with its own connection.
#pragma once

#include <memory>
#include <string>

#include "vesk/base/error.h"
#include "vesk/stats/statistic.h"
#include "vesk/store/connection.h"

namespace vesk {

// An error when a purge holds the lease of the segment container `container`, or when that
// cannot be told: the purge's reference counts may already be taken, so a manifest written now
// could list segments it is about to remove. Checked right before a manifest is written.
[[nodiscard]] Error CheckPurgeLease(Connection& conn, const std::string& container,
                                    const std::shared_ptr<Statistic>& stat);

}  // namespace vesk
