// How the client reads the answer to a Range request. The client's own:
// no other module asks for ranges but through Client (its tests and the
// fuzz target include it).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmorine::fetch {

// The start of a "Content-Range: bytes START-END/TOTAL" value.
std::optional<int64_t> rangeStart(std::string_view value);

}  // namespace velmorine::fetch
