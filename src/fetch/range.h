// How the client reads the answer to a Range request. The client's own:
// no other module asks for ranges but through Client (its tests and the
// fuzz targets include it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "fetch/http.h"

namespace velmorine::fetch {

// Bytes [From, To) of a file.
struct Span {
  int64_t From = 0;
  int64_t To = 0;
  bool operator==(const Span&) const = default;
};

// The start of a "Content-Range: bytes START-END/TOTAL" value.
std::optional<int64_t> rangeStart(std::string_view value);
// The bytes a "bytes START-END/TOTAL" (or ".../*") value names: [START,
// END + 1), START <= END.
std::optional<Span> rangeSpan(std::string_view value);

// Whether an answer's body is the file's bytes themselves: no
// Content-Encoding, or "identity". A 206 of encoded bytes holds a range of
// the encoded file, which is no range of the file.
bool identity(const Response& r);

// What a 206 answer holds, as its head says: the span its Content-Range
// names, for a body of the file's own bytes (identity); none for an
// encoded body, a missing or garbled Content-Range, or a multipart one.
// Every single-part range answer is judged here.
std::optional<Span> rangeHeld(const Response& r);

// The boundary of a "multipart/byteranges; boundary=B" Content-Type, or
// none.
std::optional<std::string> byterangesBoundary(std::string_view contentType);

// Reads a multipart/byteranges body as it comes, in pieces of any size:
// each part's Content-Range (part hears [from, to) before its bytes), then
// its bytes (data hears each piece with the file offset of its first
// byte). An error of either ends the reading and comes back from Feed, as
// does ErrNoRange for a body that is no such multipart (a part without a
// Content-Range, lines longer than a head's, more than a few KiB of heads
// or between parts) or whose parts are not the length they say: a part's
// bytes are followed by CRLF and the delimiter, which appears nowhere in
// them (RFC 2046). A byte is handed over only once it is known to be none
// of a delimiter's, so that a part cut short hands over no framing as
// file bytes.
class Multipart {
 public:
  Multipart(std::string boundary, std::function<Err(const Span&)> part,
            std::function<Err(int64_t at, std::string_view bytes)> data);
  [[nodiscard]] Err Feed(std::string_view piece);
  // The closing delimiter was read.
  bool Ended() const { return state_ == State::End; }
  // Bytes came after it (an epilogue, which is not read).
  bool Over() const { return over_; }

 private:
  enum class State { Between, Head, Data, End };
  [[nodiscard]] Err line(std::string_view l);
  // Takes what piece holds of a part's bytes and the delimiter after them.
  [[nodiscard]] Err data(std::string_view& piece);

  std::string delimiter_;  // "--" + boundary
  std::string tail_;       // CRLF + delimiter_: what ends a part's bytes
  std::function<Err(const Span&)> part_;
  std::function<Err(int64_t, std::string_view)> data_;
  State state_ = State::Between;
  std::string line_;      // an unfinished line
  size_t between_ = 0;    // bytes read outside parts' bytes since the last one
  bool afterPart_ = false;  // the line read is the one after a part's bytes
  bool over_ = false;
  std::optional<Span> range_;  // of the part whose head is read
  // In a part: its bytes and then tail_, as positions from its first byte.
  int64_t length_ = 0;  // its bytes, as its head says
  int64_t seen_ = 0;    // read so far
  std::string held_;    // read, not yet handed over: they may begin tail_
};

}  // namespace velmorine::fetch
