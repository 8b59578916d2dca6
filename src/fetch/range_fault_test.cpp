// Answers from a damaged CDN: a multipart answer is read no further than
// the bytes asked for, a part cut short hands on none of the framing as
// the file's bytes, and a document comes unencoded or not at all.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "fetch/client.h"
#include "fetch/many.h"
#include "tests/support/rawserver.h"

namespace velmorine::fetch {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;

boost::urls::url url(const std::string& s) { return boost::urls::url(boost::urls::parse_uri(s).value()); }

std::string content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

std::string partOf(const std::string& data, int64_t from, int64_t to, const std::string& total) {
  return "\r\n--B\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" + total +
         "\r\n\r\n" + data.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

constexpr int64_t kCap = int64_t{256} << 20;  // what the server sends at most, then closes

// Sends head, then blocks of body for ever (up to kCap), until the client
// goes away; sent counts what it wrote.
void flood(RawConn& c, const std::string& head, const std::string& block, std::atomic<int64_t>& sent) {
  if (!c.Write(head)) return;
  sent += static_cast<int64_t>(head.size());
  while (sent < kCap) {
    if (!c.Write(block)) return;
    sent += static_cast<int64_t>(block.size());
  }
  c.Close();
}

const std::string kHead =
    "HTTP/1.1 206 Partial\r\nContent-Type: multipart/byteranges; boundary=B\r\nConnection: close\r\n\r\n";

// A multipart answer that goes on past the bytes asked for: once they came,
// nothing more of the answer is read. (A single-part answer is broken off at
// its first byte beyond them; a multipart one was read to its end, which a
// broken CDN need not give.)
TEST(RangeFault, AMultipartAnswerIsNotReadForEver) {
  const std::string data = content(100000);
  std::string repeated;
  while (repeated.size() < (64 << 10)) repeated += partOf(data, 0, 1000, "100000");
  struct Case {
    const char* name;
    std::string head, block;  // the block is sent again and again
  };
  const Case cases[] = {
      {"its part repeated", kHead, repeated},
      {"a part that claims far more than asked and never ends",
       kHead + "--B\r\nContent-Range: bytes 0-9000000000000/*\r\n\r\n" + data.substr(0, 1000),
       std::string(64 << 10, 'x')},
      {"an epilogue that never ends after the closing delimiter",
       kHead + partOf(data, 0, 1000, "100000") + "\r\n--B--\r\n", std::string(64 << 10, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int64_t> sent{0};
    RawServer s([&](const RawRequest&, RawConn& conn) { flood(conn, c.head, c.block, sent); });
    Client client = New("1.1.0");
    client.Retries = {};
    std::string got;
    const Err err = client.Range(Context::Background(), url(s.URL("/big.pak")), 0, 1000, [&](std::string_view b) -> Err {
      got.append(b);
      return nullptr;
    });
    ASSERT_EQ(err, nullptr) << Text(err);
    EXPECT_TRUE(got == data.substr(0, 1000));
    s.Stop();
    EXPECT_LT(sent.load(), int64_t{16} << 20) << "the client read " << sent.load() << " bytes for 1000 asked";
  }
}

// A part shorter than its Content-Range says, followed by the next
// delimiter: the delimiter and the next part's head are no bytes of the
// file. Range promises exactly the bytes asked for, or an error.
TEST(RangeFault, APartCutShortBeforeTheNextDelimiterHandsOnNoForeignBytes) {
  const std::string data = content(100000);
  RawServer s([&](const RawRequest&, RawConn& c) {
    // Says 0-999, holds 0-499; then 500-999 as a part of its own.
    std::string body = "--B\r\nContent-Range: bytes 0-999/100000\r\n\r\n" + data.substr(0, 500) +
                       partOf(data, 500, 1000, "100000") + "\r\n--B--\r\n";
    c.Write("HTTP/1.1 206 Partial\r\nContent-Type: multipart/byteranges; boundary=B\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  Client client = New("1.1.0");
  client.Retries = {};
  std::string got;
  const Err err = client.Range(Context::Background(), url(s.URL("/big.pak")), 0, 1000, [&](std::string_view b) -> Err {
    got.append(b);
    return nullptr;
  });
  // Whatever it hands on before it fails is the file's.
  ASSERT_LE(got.size(), 1000u);
  EXPECT_TRUE(got == data.substr(0, got.size())) << "bytes handed on as the file's: " << got.substr(500, 60);
  if (!err) EXPECT_EQ(got.size(), 1000u);
}


// A small document (a signed document, its signature, a chunk index) asked
// for with no Accept-Encoding may come in any coding (RFC 9110, 12.5.3), and
// an encoded body is not the document's bytes: it is asked for as identity,
// and an answer encoded all the same is refused (taken as the document, its
// bytes fail their signature or digest, and the player sees a damaged
// document, or, for an index, the file comes whole).
void documentsComeUnencoded(const std::function<Result<std::string>(const Client&, const boost::urls::url&)>& get) {
  const std::string gzip = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + "compressed";
  struct Case {
    const char* name;
    bool honoursIdentity;
  } cases[] = {{"a server that honours identity", true}, {"a server that encodes anyway", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawServer s([&](const RawRequest& r, RawConn& c) {
      if (k.honoursIdentity && r.header("accept-encoding") == "identity") {
        return (void)c.Write(testing::Answer(200, "{\"plain\":true}"));
      }
      c.Write(testing::Answer(200, gzip, {"Content-Encoding: gzip"}));
    });
    Client client = New("1.1.0");
    client.Retries = {};
    const auto got = get(client, url(s.URL("/games.json")));
    ASSERT_EQ(s.requests().size(), 1u);
    EXPECT_EQ(s.requests().at(0).header("accept-encoding"), "identity");
    if (k.honoursIdentity) {
      ASSERT_TRUE(got) << Text(got.error());
      EXPECT_EQ(*got, "{\"plain\":true}");
    } else {
      ASSERT_FALSE(got) << "an encoded body was taken for the document";
      EXPECT_TRUE(Is(got.error(), ErrEncoded)) << Text(got.error());
    }
  }
}

TEST(RangeFault, ADocumentIsAskedForUnencodedOrAnEncodedOneIsRefused) {
  documentsComeUnencoded([](const Client& client, const boost::urls::url& u) {
    return client.Bytes(Context::Background(), u, 4096);
  });
}

// The library's documents, many at once: the same.
TEST(RangeFault, ManyDocumentsAreAskedForUnencodedOrAnEncodedOneIsRefused) {
  documentsComeUnencoded([](const Client& client, const boost::urls::url& u) -> Result<std::string> {
    Many many(client);
    std::vector<Many::Want> wants{{u, 4096, {}}};
    std::optional<Result<std::string>> got;
    many.Bytes(Context::Background(), wants, [&](size_t, Result<std::string> r) { got = std::move(r); });
    if (!got) return Fail(NewError("no outcome"));
    return std::move(*got);
  });
}

}  // namespace
}  // namespace velmorine::fetch
