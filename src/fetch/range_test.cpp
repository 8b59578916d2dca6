/*
 * Table tests for the Content-Range parsers, the identity check, the boundary lookup and the
 * streaming Multipart reader. Each table pairs an input with its expected optional result. The
 * Multipart test feeds one body in pieces of several sizes, so that splits fall inside delimiters,
 * heads and data. Every malformed body must end in ErrNoRange, and its data callback must never
 * see a byte other than 'd'.
 */
#include "fetch/range.h"

#include <map>
#include <string>
#include <vector>

#include "fetch/client.h"

#include <gtest/gtest.h>

namespace velmorine::fetch {
namespace {

// Only the start before the first dash is read, so "bytes 0-" passes with no end or total.
// INT64_MAX is the largest start, and one more overflows. "bytes -5/10" fails because the text
// before its first dash is empty.
TEST(RangeStart, Values) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"bytes 100-199/200", 100}, {"bytes 0-", 0},     {"bytes +5-9/10", 5}, {"bytes 9223372036854775807-", INT64_MAX},
      {"bytes 9223372036854775808-", std::nullopt},   {"bytes 100", std::nullopt}, {"bytes -5/10", std::nullopt},
      {"bytes=100-199/200", std::nullopt},             {"bytes ", std::nullopt},    {"Bytes 1-2/3", std::nullopt},
      {"bytes x-1/2", std::nullopt},                   {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rangeStart(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmorine::fetch

namespace velmorine::fetch {
namespace {

// The end must be at or past the start and below a numeric total, and "*" stands for any total. An
// end of INT64_MAX is refused because END + 1 would overflow. Spaces around each field are
// trimmed.
TEST(RangeSpan, Values) {
  struct Case {
    std::string in;
    std::optional<Span> want;
  } cases[] = {
      {"bytes 100-199/200", Span{100, 200}}, {"bytes 0-0/1", Span{0, 1}},      {" bytes  5 - 9 / * ", Span{5, 10}},
      {"bytes 100-199/199", std::nullopt},   {"bytes 200-199/300", std::nullopt}, {"bytes 0-", std::nullopt},
      {"bytes -1-5/9", std::nullopt},        {"bytes 1-2", std::nullopt},       {"bytes=1-2/3", std::nullopt},
      {"bytes 0-9223372036854775807/*", std::nullopt},                          {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rangeSpan(c.in), c.want) << c.in;
}

TEST(Identity, OnlyAnUnencodedBodyIsTheFilesBytes) {
  for (const char* v : {"", "identity", " Identity "}) EXPECT_TRUE(identity(Response{206, "", {{"Content-Encoding", v}}})) << v;
  // The lower-case header name must still be found; an unfound header reads as empty, which counts
  // as identity.
  for (const char* v : {"gzip", "br", "identity, gzip", "x"}) EXPECT_FALSE(identity(Response{206, "", {{"content-encoding", v}}})) << v;
  EXPECT_FALSE(rangeHeld(Response{206, "", {{"Content-Range", "bytes 0-9/10"}, {"Content-Encoding", "gzip"}}}));
  EXPECT_EQ(rangeHeld(Response{206, "", {{"Content-Range", "bytes 0-9/10"}}}), (Span{0, 10}));
}

TEST(Boundary, OfAMultipartByterangesType) {
  // Parameters before boundary are skipped, its name matches in any case, and quotes are dropped.
  // Seventy-one characters is one past the limit.
  EXPECT_EQ(byterangesBoundary("multipart/byteranges; boundary=00000000000000000001"), "00000000000000000001");
  EXPECT_EQ(byterangesBoundary("Multipart/Byteranges;charset=x; BOUNDARY=\"a b\""), "a b");
  EXPECT_FALSE(byterangesBoundary("multipart/byteranges"));
  EXPECT_FALSE(byterangesBoundary("multipart/mixed; boundary=x"));
  EXPECT_FALSE(byterangesBoundary("application/octet-stream"));
  EXPECT_FALSE(byterangesBoundary("multipart/byteranges; boundary=" + std::string(71, 'x')));
}

// A multipart body read in pieces of every size lands each part's bytes at
// their offsets; one that is no such body says so.
TEST(Multipart, PartsLandAtTheirOffsetsInPiecesOfAnySize) {
  // The second part's three bytes, "\r\n-", look like framing, yet the head's length makes them
  // data. Everything after "--B--" is an epilogue that Feed skips.
  const std::string body =
      "preamble\r\n--B\r\nContent-Type: x\r\nContent-Range: bytes 10-14/100\r\n\r\nhello\r\n"
      "--B\r\ncontent-range: bytes 0-2/100\r\n\r\n\r\n-\r\n--B--\r\nepilogue";
  // A step of 1000 hands over the whole body at once; a step of 1 splits it at every byte.
  for (size_t step : {1u, 2u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(step);
    std::vector<Span> parts;
    std::map<int64_t, std::string> got;
    Multipart m("B", [&](const Span& s) -> Err { parts.push_back(s); return nullptr; },
                [&](int64_t at, std::string_view b) -> Err {
                  got[at] += std::string(b);  // pieces of one part keep coming at their own offsets
                  return nullptr;
                });
    for (size_t i = 0; i < body.size(); i += step) ASSERT_EQ(m.Feed(std::string_view(body).substr(i, step)), nullptr);
    EXPECT_TRUE(m.Ended());
    EXPECT_EQ(parts, (std::vector<Span>{{10, 15}, {0, 3}}));
    std::string bytes(100, '.');
    for (const auto& [at, b] : got) bytes.replace(static_cast<size_t>(at), b.size(), b);
    // Offsets 0 to 2 come from the second part and 10 to 14 from the first; 3 to 9 stay as the '.'
    // filler.
    EXPECT_EQ(bytes.substr(0, 15), "\r\n-.......hello");
  }
  struct Case {
    const char* name;
    std::string body;
  } bad[] = {
      {"a part without Content-Range", "--B\r\nContent-Type: x\r\n\r\nabc"},
      {"a bad Content-Range", "--B\r\nContent-Range: bytes 5-1/9\r\n\r\n"},
      {"no delimiter for long", std::string(20000, 'x')},
      {"a head line too long", "--B\r\n" + std::string(5000, 'h')},
      {"a head of many lines", "--B\r\n" + std::string(20000, '\n')},
      // The file's bytes are d's: framing handed over as them shows.
      {"a part cut short before the next delimiter",
       "--B\r\nContent-Range: bytes 0-9/100\r\n\r\nddddd\r\n--B\r\nContent-Range: bytes 5-9/100\r\n\r\nddddd\r\n--B--\r\n"},
      {"a part longer than its head says", "--B\r\nContent-Range: bytes 0-4/100\r\n\r\ndddddddddd\r\n--B--\r\n"},
      {"a part going on past its delimiter", "--B\r\nContent-Range: bytes 0-4/100\r\n\r\nddddd\r\n--Bdd\r\n--B--\r\n"},
  };
  for (const auto& c : bad) {
    // Feeding stops at the first error, and a body that ends with no error fails the check below.
    for (size_t step : {1u, 3u, 100000u}) {
      Multipart m("B", [](const Span&) -> Err { return nullptr; }, [&](int64_t, std::string_view b) -> Err {
        EXPECT_EQ(b.find_first_not_of('d'), std::string_view::npos) << c.name << ": " << b;
        return nullptr;
      });
      Err e;
      for (size_t i = 0; i < c.body.size() && !e; i += step) e = m.Feed(std::string_view(c.body).substr(i, step));
      EXPECT_TRUE(Is(e, ErrNoRange)) << c.name << ", in pieces of " << step;
    }
  }
}

}  // namespace
}  // namespace velmorine::fetch
