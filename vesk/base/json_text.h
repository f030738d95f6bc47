// JSON string literals as the agent writes them into its documents (statistics, manifests).
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// A JSON string literal appended to `out`. Besides the usual escapes, <, > and & are written
// as \u003c, \u003e and \u0026 (so a document can sit inside HTML), U+2028 and U+2029 are
// escaped, and bytes that are not valid UTF-8 (file names may hold any bytes) become \ufffd.
void AppendJsonString(std::string& out, std::string_view s);
// The same literal as a value.
std::string JsonQuote(std::string_view s);

}  // namespace vesk
