// The parallel range fetcher against servers that answer slowly, out of
// order, one range at a time, or break off: the bytes land right and in
// order, a broken transfer resumes from where it stopped, and no byte that
// came is asked for again.
#include "chunk/fetcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "tests/support/peer.h"
#include "tests/support/publisher.h"
#include "tests/support/rawserver.h"

namespace velmorine::chunk {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;

boost::urls::url url(const std::string& s) { return boost::urls::url(boost::urls::parse_uri(s).value()); }

std::string content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

std::vector<fetch::Span> asked(const std::string& range) {
  std::vector<fetch::Span> out;
  for (size_t at = 6; at < range.size();) {
    const size_t comma = std::min(range.find(',', at), range.size());
    const std::string one = range.substr(at, comma - at);
    at = comma + 1;
    const size_t dash = one.find('-');
    out.push_back({std::stoll(one.substr(0, dash)), std::stoll(one.substr(dash + 1)) + 1});
  }
  return out;
}

struct Tally : fetch::Counter {
  std::atomic<int64_t> transferred{0};
  void Found(int64_t) override {}
  void Transferred(int64_t n) override { transferred += n; }
};

// What a server sent: the bytes of each answer that went out whole before
// the answer ended, which no later request may ask for again.
class Ledger {
 public:
  // Records that [from, to) reached the client; false when some of it had.
  bool Sent(int64_t from, int64_t to) {
    std::lock_guard lock(mu_);
    for (int64_t i = from; i < to; ++i) {
      if (!sent_.insert(i).second) return false;
    }
    return true;
  }
  // Whether a request asks for a byte that had reached the client.
  void Asked(const std::vector<fetch::Span>& spans) {
    std::lock_guard lock(mu_);
    for (const auto& s : spans) {
      for (int64_t i = s.From; i < s.To; ++i) {
        if (sent_.contains(i)) ++again_;
      }
    }
  }
  int64_t again() const {
    std::lock_guard lock(mu_);
    return again_;
  }

 private:
  mutable std::mutex mu_;
  std::set<int64_t> sent_;
  int64_t again_ = 0;
};

// Pieces of a file, asked for in order and taken in order.
std::vector<fetch::Span> pieces(int64_t size, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<fetch::Span> out;
  const int64_t slot = size / n;
  for (int i = 0; i < n; ++i) {
    const int64_t len = 1 + static_cast<int64_t>(rng() % 3000);
    const int64_t at = slot * i + static_cast<int64_t>(rng() % static_cast<uint32_t>(slot - len));
    out.push_back({at, at + len});
  }
  return out;
}

// Asks for every piece, taking them in order once enough are asked, as a
// build does.
Err fetchAll(Fetcher& f, const std::vector<fetch::Span>& ps, std::string& got) {
  size_t taken = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    f.Ask(ps[i].From, ps[i].To);
    if (i % 40 == 39) f.Send();
    // The writer trails the asking by a few pieces.
    for (; taken + 50 < i; ++taken) {
      RETURN_IF_ERROR(f.Take(ps[taken].From, ps[taken].To, [&](std::string_view b) -> Err {
        got.append(b);
        return nullptr;
      }));
    }
  }
  f.Send();
  for (; taken < ps.size(); ++taken) {
    RETURN_IF_ERROR(f.Take(ps[taken].From, ps[taken].To, [&](std::string_view b) -> Err {
      got.append(b);
      return nullptr;
    }));
  }
  return nullptr;
}

std::string expected(const std::string& data, const std::vector<fetch::Span>& ps) {
  std::string out;
  for (const auto& p : ps) out += data.substr(static_cast<size_t>(p.From), static_cast<size_t>(p.To - p.From));
  return out;
}

std::string part(const std::string& data, const fetch::Span& s) {
  return "\r\n--B\r\nContent-Range: bytes " + std::to_string(s.From) + "-" + std::to_string(s.To - 1) + "/" +
         std::to_string(data.size()) + "\r\n\r\n" + data.substr(static_cast<size_t>(s.From), static_cast<size_t>(s.To - s.From));
}

TEST(Fetcher, SlowAnswersOutOfOrderLandInOrderAndNothingIsAskedTwice) {
  const std::string data = content(8 << 20);
  const auto ps = pieces(static_cast<int64_t>(data.size()), 300, 1);
  struct Case {
    const char* name;
    bool several;  // the server answers several ranges in one
    Fetcher::Mode mode;
  } cases[] = {
      {"several ranges per request, parts the other way round", true, Fetcher::Mode::Several},
      {"one range per request", false, Fetcher::Mode::One},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    std::atomic<int> n{0};
    RawServer s([&](const RawRequest& r, RawConn& conn) {
      // Each answer waits a while of its own: later requests overtake earlier ones.
      std::this_thread::sleep_for(std::chrono::milliseconds((n++ * 7919) % 40));
      auto spans = asked(r.header("range"));
      ledger.Asked(spans);
      if (!c.several || spans.size() == 1) {
        // The first range alone.
        const auto sp = spans.front();
        ASSERT_TRUE(ledger.Sent(sp.From, sp.To));
        conn.Write(Answer(206, data.substr(static_cast<size_t>(sp.From), static_cast<size_t>(sp.To - sp.From)),
                          {"Content-Range: bytes " + std::to_string(sp.From) + "-" + std::to_string(sp.To - 1) + "/" +
                           std::to_string(data.size())}));
        return;
      }
      std::reverse(spans.begin(), spans.end());
      std::string body;
      for (const auto& sp : spans) {
        ASSERT_TRUE(ledger.Sent(sp.From, sp.To));
        body += part(data, sp);
      }
      conn.Write(Answer(206, body + "\r\n--B--\r\n", {"Content-Type: multipart/byteranges; boundary=B"}));
    });
    fetch::Client client = fetch::New("1.1.0");
    client.Retries = {};
    Tally t;
    Fetcher f(Context::Background(), client, url(s.URL("/big.pak")), t);
    std::string got;
    ASSERT_EQ(fetchAll(f, ps, got), nullptr);
    EXPECT_TRUE(got == expected(data, ps));
    EXPECT_EQ(ledger.again(), 0) << "bytes that came were asked for again";
    EXPECT_EQ(t.transferred.load(), static_cast<int64_t>(got.size()));
    EXPECT_TRUE(testing::WaitUntil([&] { return f.mode() == c.mode; }));
    EXPECT_EQ(f.Ahead(), 0);
    if (c.several) {
      EXPECT_LE(f.requests(), 10) << "several ranges per request";
    } else {
      EXPECT_EQ(f.requests(), 300) << "the first request of several ranges brings its first, then one per piece";
    }
  }
}

// Answers cut short (a clean close after part of the body) or broken by a
// reset: each is resumed from its first missing byte, and what came is not
// asked for again.
TEST(Fetcher, ABrokenTransferResumesFromWhereItStopped) {
  const std::string data = content(4 << 20);
  const auto ps = pieces(static_cast<int64_t>(data.size()), 120, 2);
  Ledger ledger;
  std::atomic<int> n{0};
  RawServer s([&](const RawRequest& r, RawConn& conn) {
    auto spans = asked(r.header("range"));
    ledger.Asked(spans);
    std::string body;
    const int k = n++;
    for (const auto& sp : spans) body += part(data, sp);
    body += "\r\n--B--\r\n";
    const std::string head = "HTTP/1.1 206 P\r\nContent-Type: multipart/byteranges; boundary=B\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    if (k % 3 != 1) {
      for (const auto& sp : spans) ASSERT_TRUE(ledger.Sent(sp.From, sp.To));
      conn.Write(head + body);
      return;
    }
    // A third of the answers end after half their body: whatever of a part
    // went out reached the client (a clean close loses nothing).
    const size_t cut = body.size() / 2;
    size_t at = 0;
    for (const auto& sp : spans) {
      const std::string p = part(data, sp);
      const size_t headLen = p.size() - static_cast<size_t>(sp.To - sp.From);
      if (at + headLen < cut) ledger.Sent(sp.From, std::min(sp.To, sp.From + static_cast<int64_t>(cut - at - headLen)));
      at += p.size();
    }
    conn.Write(head + body.substr(0, cut));
    conn.Close();
  });
  fetch::Client client = fetch::New("1.1.0");
  client.Retries = {1ms, 2ms, 4ms};
  Tally t;
  Fetcher f(Context::Background(), client, url(s.URL("/big.pak")), t);
  std::string got;
  ASSERT_EQ(fetchAll(f, ps, got), nullptr);
  EXPECT_TRUE(got == expected(data, ps));
  EXPECT_EQ(ledger.again(), 0) << "bytes that came were asked for again";
  EXPECT_GT(n.load(), 3);
}

// A request that fails for good: the pieces before it are handed over,
// then its error; nothing is sent after it.
TEST(Fetcher, AFailureEndsTheFetchAtItsPiece) {
  const std::string data = content(1 << 20);
  const std::vector<fetch::Span> ps{{0, 100}, {5000, 6000}, {300000, 300100}, {900000, 900010}};
  RawServer s([&](const RawRequest& r, RawConn& conn) {
    const auto spans = asked(r.header("range"));
    if (spans.front().From == 300000) return (void)conn.Write(Answer(404, ""));
    testing::FakePublisher::Serve(data, r, conn);
  });
  fetch::Client client = fetch::New("1.1.0");
  client.Retries = {};
  Tally t;
  Fetcher::Options o;
  o.Spans = 1;  // a request per piece
  Fetcher f(Context::Background(), client, url(s.URL("/big.pak")), t, o);
  for (const auto& p : ps) f.Ask(p.From, p.To);
  f.Send();
  std::string got;
  auto take = [&](const fetch::Span& p) {
    return f.Take(p.From, p.To, [&](std::string_view b) -> Err {
      got.append(b);
      return nullptr;
    });
  };
  EXPECT_EQ(take(ps[0]), nullptr);
  EXPECT_EQ(take(ps[1]), nullptr);
  const Err e = take(ps[2]);
  ASSERT_NE(As<fetch::StatusError>(e), nullptr) << Text(e);
  EXPECT_EQ(As<fetch::StatusError>(e)->Code, 404);
  EXPECT_EQ(got, data.substr(0, 100) + data.substr(5000, 1000));
}

// The speed it measures tells how long a stretch between two pieces is
// worth fetching rather than asking for apart: what a request brings in a
// round trip, one range at a time; the head of a part, several at a time.
TEST(Fetcher, AGapWorthFetchingIsWhatARoundTripBrings) {
  const std::string data = content(8 << 20);
  for (const bool several : {false, true}) {
    SCOPED_TRACE(several ? "several" : "one");
    RawServer s([&](const RawRequest& r, RawConn& conn) {
      std::this_thread::sleep_for(20ms);  // the round trip
      auto spans = asked(r.header("range"));
      if (!several) spans.resize(1);
      std::string body;
      const auto sp = spans.front();
      if (spans.size() == 1) {
        const std::string head = "HTTP/1.1 206 P\r\nContent-Range: bytes " + std::to_string(sp.From) + "-" + std::to_string(sp.To - 1) +
                                 "/" + std::to_string(data.size()) + "\r\nContent-Length: " + std::to_string(sp.To - sp.From) + "\r\n\r\n";
        conn.Write(head);
        // 1 MB/s: 64 KiB in 64 ms.
        for (int64_t at = sp.From; at < sp.To; at += 8192) {
          conn.Write(std::string_view(data).substr(static_cast<size_t>(at), static_cast<size_t>(std::min<int64_t>(8192, sp.To - at))));
          std::this_thread::sleep_for(8ms);
        }
        return;
      }
      for (const auto& p : spans) body += part(data, p);
      conn.Write(Answer(206, body + "\r\n--B--\r\n", {"Content-Type: multipart/byteranges; boundary=B"}));
    });
    fetch::Client client = fetch::New("1.1.0");
    client.Retries = {};
    Tally t;
    Fetcher f(Context::Background(), client, url(s.URL("/big.pak")), t);
    EXPECT_EQ(f.Gap(), 0) << "nothing measured yet";
    std::vector<fetch::Span> ps{{0, 65536}, {200000, 265536}};
    std::string got;
    ASSERT_EQ(fetchAll(f, ps, got), nullptr);
    // The bytes are handed over as they land, before the answer's end is
    // looked at.
    const Fetcher::Mode want = several ? Fetcher::Mode::Several : Fetcher::Mode::One;
    EXPECT_TRUE(testing::WaitUntil([&] { return f.mode() == want; }));
    if (several) {
      EXPECT_EQ(f.Gap(), 128);
    } else {
      // About 20 ms at 1 MB/s: 20 KB, give or take a loaded machine's pauses.
      EXPECT_GT(f.Gap(), 5000);
      EXPECT_LT(f.Gap(), 200000);
    }
  }
}

// Cancelled while it waits for bytes that do not come: the taker gets the
// cancel within the HTTP client's poll.
TEST(Fetcher, ACancelEndsATakeAtOnce) {
  std::atomic<bool> release{false};
  RawServer s([&](const RawRequest&, RawConn&) {
    // Held until the end: a take that did not end at the cancel would
    // end with the answer, not with the cancel.
    for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(10ms);
  });
  fetch::Client client = fetch::New("1.1.0");
  auto [ctx, cancel] = WithCancel(Context::Background());
  Tally t;
  Fetcher f(ctx, client, url(s.URL("/big.pak")), t);
  f.Ask(0, 1000);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const Err e = f.Take(0, 1000, [](std::string_view) -> Err { return nullptr; });
  canceller.join();
  release = true;
  EXPECT_TRUE(Is(e, ErrCanceled)) << Text(e);
}


// A broken CDN whose multipart answer goes on past the bytes asked for,
// repeating its part: the piece is handed over as soon as its bytes came,
// and the request ends then, so that its thread takes the next job. Read
// to the answer's end, each such answer holds a thread for as long as the
// server sends (no stall: bytes keep coming), and with all of them held
// the build waits for ever.
TEST(Fetcher, AMultipartAnswerThatGoesOnPastTheAskedBytesDoesNotHoldItsThread) {
  const std::string data = content(1 << 20);
  constexpr int64_t kCap = int64_t{256} << 20;
  std::atomic<int64_t> flooded{0};
  std::atomic<int> n{0};
  RawServer s([&](const RawRequest& r, RawConn& conn) {
    const auto spans = asked(r.header("range"));
    if (n++ > 0) return testing::FakePublisher::Serve(data, r, conn);
    // The first request: its part, then the same part again and again.
    std::string block;
    while (block.size() < (64 << 10)) block += part(data, spans.front());
    if (!conn.Write("HTTP/1.1 206 P\r\nContent-Type: multipart/byteranges; boundary=B\r\nConnection: close\r\n\r\n")) return;
    while (flooded < kCap && conn.Write(block)) flooded += static_cast<int64_t>(block.size());
    conn.Close();
  });
  fetch::Client client = fetch::New("1.1.0");
  client.Retries = {};
  Tally t;
  Fetcher::Options o;
  o.Threads = 1;
  o.Spans = 1;  // a request per piece
  Fetcher f(Context::Background(), client, url(s.URL("/big.pak")), t, o);
  const std::vector<fetch::Span> ps{{0, 1000}, {500000, 501000}};
  for (const auto& p : ps) f.Ask(p.From, p.To);
  f.Send();
  std::string got;
  for (const auto& p : ps) {
    ASSERT_EQ(f.Take(p.From, p.To, [&](std::string_view b) -> Err {
      got.append(b);
      return nullptr;
    }), nullptr);
  }
  EXPECT_TRUE(got == data.substr(0, 1000) + data.substr(500000, 1000));
  // The second piece came only once the first answer ended.
  EXPECT_LT(flooded.load(), int64_t{16} << 20) << "the first answer was read to " << flooded.load()
                                               << " bytes for 1000 asked, holding the only thread";
}


// A server that joins the ranges of a request into one part from the first
// to the last (as the range rules allow for ranges close together) answered
// them all: the first request of several ranges tells how to ask the rest,
// and the rest go out at once, several at a time. (Taken as no word on the
// server, each request of several ranges was a first one again, and went
// out alone.)
TEST(Fetcher, RangesJoinedInOnePartStillLetRequestsGoOutTogether) {
  const std::string data = content(4 << 20);
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0, inflight = 0, most = 0;
  bool gaveUp = false;
  std::vector<int64_t> hulls;  // of each request, in the order they came
  RawServer s([&](const RawRequest& r, RawConn& conn) {
    const auto spans = asked(r.header("range"));
    bool counted = false;
    {
      std::unique_lock lock(mu);
      // The first request (the probe) comes alone by design and is
      // answered at once. The next is held until another one comes: they
      // go out together, or never while it is held. The bound only ends a
      // failing run.
      if (seen++ > 0) {
        counted = true;
        most = std::max(most, ++inflight);
        cv.notify_all();
        if (!gaveUp && !cv.wait_for(lock, 30s, [&] { return most >= 2; })) gaveUp = true;
      }
    }
    const fetch::Span all{spans.front().From, spans.back().To};
    {
      std::lock_guard lock(mu);
      hulls.push_back(all.To - all.From);
    }
    conn.Write(Answer(206, data.substr(static_cast<size_t>(all.From), static_cast<size_t>(all.To - all.From)),
                      {"Content-Range: bytes " + std::to_string(all.From) + "-" + std::to_string(all.To - 1) + "/" +
                       std::to_string(data.size())}));
    std::lock_guard lock(mu);
    if (counted) --inflight;
  });
  fetch::Client client = fetch::New("1.1.0");
  client.Retries = {};
  Tally t;
  Fetcher::Options o;
  o.Spans = 4;
  o.Job = 400000;
  Fetcher f(Context::Background(), client, url(s.URL("/big.pak")), t, o);
  std::vector<fetch::Span> ps;
  for (int64_t i = 0; i < 5; ++i) {
    ps.push_back({i * 500000, i * 500000 + 1000});
    ps.push_back({i * 500000 + 2000, i * 500000 + 3000});
  }
  std::string got;
  // The probe is answered, and its answer judged, before the rest is asked
  // for.
  for (size_t from = 0, to = 4; from < ps.size(); from = to, to = ps.size()) {
    for (size_t i = from; i < to; ++i) f.Ask(ps[i].From, ps[i].To);
    f.Send();
    for (size_t i = from; i < to; ++i) {
      ASSERT_EQ(f.Take(ps[i].From, ps[i].To, [&](std::string_view b) -> Err {
        got.append(b);
        return nullptr;
      }), nullptr);
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return f.mode() != Fetcher::Mode::Unknown; }));
  }
  EXPECT_TRUE(got == expected(data, ps));
  EXPECT_EQ(f.mode(), Fetcher::Mode::Joined);
  // Each answer brings all from a request's first range to its last: the
  // requests after the probe keep that within a job.
  EXPECT_EQ(f.requests(), 4);
  std::lock_guard lock(mu);
  ASSERT_EQ(hulls.size(), 4u);
  for (size_t i = 1; i < hulls.size(); ++i) EXPECT_LE(hulls[i], o.Job) << i;
  EXPECT_GE(most, 2) << "every request of several ranges went out alone";
}

}  // namespace
}  // namespace velmorine::chunk
