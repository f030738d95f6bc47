// Applies binary patches in the bsdiff 4 format: a "BSDIFF40" header with three lengths, then
// bzip2-compressed control, diff and extra blocks. Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vesk {

// The new file's bytes from the old file's bytes and a patch; an error for a malformed or
// truncated patch (never reads or writes outside either buffer), and for a header that names a
// new file larger than `max_new_size` bytes or than 1 GiB (nothing is allocated for it).
[[nodiscard]] Result<std::string> ApplyBsdiffPatch(std::string_view old_bytes, std::string_view patch,
                                                   size_t max_new_size);

}  // namespace vesk
