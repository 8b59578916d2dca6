// How the client reads the answer to a Range request. The client's own:
// no other module asks for ranges but through Client (its tests and the
// fuzz target include it).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "fetch/http.h"

namespace velmorine::fetch {

// The start of a "Content-Range: bytes START-END/TOTAL" value.
std::optional<int64_t> rangeStart(std::string_view value);

// Whether a 206 answer holds the bytes asked for from from on: every range
// answer is judged here.
bool rangeAnswered(const Response& r, int64_t from);

}  // namespace velmorine::fetch
