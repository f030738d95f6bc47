// The two readers of a JSON container listing page behind ParseListingPage (connection.h).
// Pure functions of the page's text: any thread may call them.
//
// ReadPlainListingPage reads a page the way the cluster writes it (an array of flat objects
// whose texts have no escapes, whose numbers are integers) straight into entries, without a
// JSON document. For any other text it answers false and the document reader decides, so a
// page reads the same (the same entries, or the same error) whichever of the two reads it.
#pragma once

#include <string_view>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/store/connection.h"

namespace vesk {

// Fills *out with the page's entries and returns true when the page is an array of objects
// whose members are texts without escape sequences (valid UTF-8, no control characters),
// integers from 0 to INT64_MAX, null, true or false, with no member named twice, and whose
// entries are all valid. Returns false, with *out unspecified, for anything else: other JSON,
// invalid JSON, an invalid entry. The elements already in *out are reused.
[[nodiscard]] bool ReadPlainListingPage(std::string_view body, std::vector<ObjectEntry>* out);

// The same page read through a JSON document: any JSON text. This is the reference for what a
// page holds; ParseListingPage uses it for the pages ReadPlainListingPage does not take.
[[nodiscard]] Result<std::vector<ObjectEntry>> ParseListingDocument(std::string_view body);

// "2024-01-02T03:04:05.123456" -> seconds since the epoch (UTC, fraction dropped).
[[nodiscard]] bool ParseListingTime(std::string_view text, int64_t* out);

}  // namespace vesk
