#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/fs.h"
#include "cover/cache.h"
#include "cover/picture.h"
#include "durable/sha256.h"
#include "store/store.h"
#include "tests/support/peer.h"
#include "tests/support/picture.h"
#include "tests/support/publisher.h"

namespace velmorine::cover {
namespace {

using testing::JPEG;
using testing::PNG;

std::string sha(std::string_view b) {
  durable::Sha256 h;
  h.Update(b);
  return h.HexDigest();
}

TEST(Picture, ProbeAndDecode) {
  struct Case {
    std::string name, bytes;
    bool usable;
    int w = 0, h = 0;
  } cases[] = {
      {"png", PNG(40, 30), true, 40, 30},
      {"jpeg", JPEG(40, 30), true, 40, 30},
      {"4096 a side", PNG(4096, 2), true, 4096, 2},
      {"too wide", PNG(4097, 2), false},
      {"too tall", PNG(2, 4097), false},
      {"gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00", false},
      {"text", "not a picture", false},
      {"empty", "", false},
      {"more than 4 MiB", PNG(8, 8) + std::string(kMaxBytes, '\0'), false},
  };
  for (const auto& c : cases) {
    auto s = Probe(c.bytes);
    ASSERT_EQ(s.has_value(), c.usable) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrUnusable)) << c.name;
      EXPECT_FALSE(Decode(c.bytes, 100, 100)) << c.name;
      continue;
    }
    EXPECT_EQ(s->W, c.w) << c.name;
    EXPECT_EQ(s->H, c.h) << c.name;
  }
  // An empty first data chunk, which the decoder copies to a buffer it has
  // not made yet.
  const std::string small = PNG(8, 8);
  const size_t idat = small.find("IDAT") - 4;
  EXPECT_FALSE(Probe(small.substr(0, idat) + std::string("\0\0\0\0IDAT\x35\xaf\x06\x1e", 12) + small.substr(idat)));
  // A header that promises more than the data holds.
  const std::string png = PNG(64, 64);
  EXPECT_TRUE(Probe(png.substr(0, 40)));
  EXPECT_FALSE(Decode(png.substr(0, 40), 100, 100));
}

TEST(Picture, DataBeyondWhatTheSidesNeedIsNotInflated) {
  struct Case {
    std::string name, bytes;
    bool decoded;
  } cases[] = {
      // Stands for 1.5 MB that inflate to 1.5 GB, for one pixel.
      {"one pixel, 64 MiB of data", testing::InflatingPNG(1, 1, int64_t{64} << 20), false},
      {"64 x 64, a little surplus", testing::InflatingPNG(64, 64, 64 * 64 * 3 * 2), true},
  };
  for (const auto& c : cases) {
    ASSERT_LE(static_cast<int64_t>(c.bytes.size()), kMaxBytes) << c.name;
    ASSERT_TRUE(Probe(c.bytes)) << c.name;
    EXPECT_EQ(Decode(c.bytes, 100, 100).has_value(), c.decoded) << c.name;
  }
}

// A JPEG whose one scan comes n times.
std::string scans(const std::string& jpeg, int n) {
  const size_t sos = jpeg.find("\xff\xda"), eoi = jpeg.size() - 2;
  std::string out = jpeg.substr(0, sos);
  for (int i = 0; i < n; ++i) out += jpeg.substr(sos, eoi - sos);
  return out + "\xff\xd9";
}

TEST(Picture, JPEGsOfEndlessScansAreRefused) {
  // Each scan walks every block again: 4 MB of tiny scans took 45 s.
  const std::string jpeg = JPEG(64, 48);
  ASSERT_TRUE(Probe(jpeg));
  ASSERT_TRUE(Decode(jpeg, 100, 100));
  struct Case {
    int scans;
    bool usable;
  } cases[] = {{10, true}, {100, true}, {101, false}, {5000, false}};
  for (const auto& c : cases) {
    const std::string many = scans(jpeg, c.scans);
    EXPECT_EQ(Probe(many).has_value(), c.usable) << c.scans;
    if (!c.usable) {
      EXPECT_FALSE(Decode(many, 100, 100)) << c.scans;
    }
  }
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// jpeg with a Huffman table segment (class and number, then the count of
// codes of each length from 1 bit, then as many symbols) before its first.
std::string withTable(const std::string& jpeg, int classAndNumber, const std::vector<int>& counts) {
  std::string table(1, static_cast<char>(classAndNumber));
  int codes = 0;
  for (int k = 0; k < 16; ++k) {
    const int n = k < static_cast<int>(counts.size()) ? counts[k] : 0;
    table += static_cast<char>(n);
    codes += n;
  }
  table += std::string(static_cast<size_t>(codes), '\x01');
  const size_t len = table.size() + 2, dht = jpeg.find("\xff\xc4");
  return jpeg.substr(0, dht) + "\xff\xc4" + static_cast<char>(len >> 8) + static_cast<char>(len & 0xFF) + table +
         jpeg.substr(dht);
}

TEST(Picture, HuffmanTablesAreSoundCodes) {
  // The decoder writes the codes of a table of more than 256 past its own,
  // and an over-full one or a 256th code of at most 9 bits is decoded as
  // another symbol. The table inserted is replaced by the picture's own
  // before its scan: whatever is refused was refused for the table alone.
  const std::string jpeg = JPEG(16, 16);
  struct Case {
    std::string name;
    int classAndNumber;
    std::vector<int> counts;
    bool usable;
  } cases[] = {
      {"256 codes, the last of 16 bits", 0x10, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}, true},
      {"a complete code", 0x10, {2}, true},
      {"no code", 0x00, {}, true},
      {"257 codes", 0x10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 255}, false},
      {"255 codes of each length", 0x10, std::vector<int>(16, 255), false},
      {"three codes of 1 bit", 0x00, {3}, false},
      {"over-full further on", 0x10, {1, 1, 3}, false},
      {"256 codes, the last of 9 bits", 0x10, {0, 0, 0, 0, 0, 0, 0, 255, 1}, false},
      {"a third class", 0x20, {1}, false},
      {"a fifth table", 0x04, {1}, false},
  };
  ASSERT_TRUE(Decode(jpeg, 100, 100));
  for (const auto& c : cases) {
    const std::string bad = withTable(jpeg, c.classAndNumber, c.counts);
    EXPECT_EQ(Probe(bad).has_value(), c.usable) << c.name;
    EXPECT_EQ(Decode(bad, 100, 100).has_value(), c.usable) << c.name;
  }
}

TEST(Picture, ScansNameOnlyTablesDefinedBeforeThem) {
  // A table no segment defined is one the decoder never wrote: it read
  // what its memory held (an index of -441 into a table of 256 symbols).
  const std::string jpeg = JPEG(16, 16);
  const size_t sos = jpeg.find("\xff\xda");
  ASSERT_EQ(jpeg[sos + 4], 3);  // three components, their tables at 6, 8, 10
  const auto naming = [&](int component, int tables) {
    std::string b = jpeg;
    b[sos + 6 + 2 * static_cast<size_t>(component)] = static_cast<char>(tables);
    return b;
  };
  std::string noTables = jpeg;
  for (size_t dht; (dht = noTables.find("\xff\xc4")) != std::string::npos;) {
    noTables.erase(dht, 2 + ((static_cast<unsigned char>(noTables[dht + 2]) << 8) | static_cast<unsigned char>(noTables[dht + 3])));
  }
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"DC table 2", naming(0, 0x20)},
      {"AC table 3", naming(2, 0x13)},
      {"a fifth table", naming(1, 0x44)},
      {"no table at all", noTables},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Probe(c.bytes)) << c.name;
    EXPECT_FALSE(Decode(c.bytes, 100, 100)) << c.name;
  }
  // The tables the picture defines, each component naming either.
  EXPECT_TRUE(Decode(naming(0, 0x11), 100, 100));
  EXPECT_TRUE(Decode(naming(2, 0x00), 100, 100));
}

TEST(Picture, WhatFuzzingFoundIsDecodedSafely) {
  // Each once made the decoder read out of bounds or compute what is
  // undefined: refused, or decoded within bounds, under the sanitizers.
  struct Case {
    std::string name, bytes;
    bool usable;
  } cases[] = {
      {"AC table 0 never defined (the decoder read values[-441])",
       unhex(
      "ffd8ffe000104a46494600010100003000010000ffdb004300100b0c0e0c3c3933383740485c4e404457453738506d51"
      "575f626768673e4d71797064785c656763ffdb00430111120f1815182f1a1a2f63423442636363636363631163636363"
      "636363636363636363636a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a"
      "6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a6a63636363636363636363636363296363636363636363636362"
      "632c6363ffc00011080008000803012200021101031101ffc4001500010100000000000000000000000000000506ffc4"
      "0014110100000000000000000000000000000000ffda000c03010002110311003f00ae2c0244dbffd9"),
       false},
      {"progressive scans whose coded data ends inside a code (a shift by 32 bits)",
       unhex(
           "ffd8ffe000104a464946000101000010101010101010101010101010101010ffc2001108001800200301110002110103"
           "1101ffc4001500010100000000000000000000000000000005ffc4001601010101000000000000000000000000000006"
           "05ffda000c03010002100310000001876f3e00b7114000b70fbe00ffc400151001010000000000000000000000000000"
           "f713ffda0008010100013a02ffc4001511010100000000000000000000000000000014ffda0008010301013f01993164"
           "c993264c993264a0a0a0a0a0a0a0ffc40014100100000000000000000000000000000030ffda0008010100043f024fff"
           "c4001510010100000000000000000000000000004071ffda0008010100013f21943f10a5294a5294a5294fffd9"),
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Probe(c.bytes).has_value(), c.usable) << c.name;
    auto px = Decode(c.bytes, 100, 100);
    EXPECT_EQ(px.has_value(), c.usable) << c.name;
    if (px) {
      EXPECT_EQ(px->RGBA.size(), static_cast<size_t>(px->W) * px->H * 4) << c.name;
    }
  }
}

TEST(Picture, MarkersAreReadWhereTheDecoderReadsThem) {
  // Before the frame the decoder passes over stray bytes to the next
  // marker, and reads a segment's tables past its length: what it reads
  // there counts. Inside a comment or application data (a colour profile,
  // a camera's notes) nothing counts: such bytes are no table and no scan.
  const std::string jpeg = JPEG(16, 16);
  const size_t afterApp0 = 4 + ((static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]));
  ASSERT_EQ(jpeg.substr(afterApp0, 2), "\xff\xdb");
  const auto before = [&](const std::string& bytes) { return jpeg.substr(0, afterApp0) + bytes + jpeg.substr(afterApp0); };
  const std::string overFull = std::string("\x00\x03", 2) + std::string(15, '\0');  // three codes of 1 bit
  const std::string scan = std::string("\xff\xda\x00\x0c\x03\x01\x22\x02\x33\x03\x33\x00\x3f\x00", 14);
  const std::string quoted = "\xff\xc4\x00\x14" + overFull + scan;
  struct Case {
    std::string name, bytes;
    bool usable;
  } cases[] = {
      {"an over-full table behind stray bytes", before(std::string("\x00\x01\x02\xff\xc4\x00\x14", 7) + overFull), false},
      {"a table past its segment's length", before(std::string("\xff\xc4\x00\x03", 4) + overFull), false},
      {"a table and a scan in a comment",
       before("\xff\xfe" + std::string(1, '\0') + static_cast<char>(quoted.size() + 2) + quoted), true},
      {"a table and a scan in application data",
       before("\xff\xe2" + std::string(1, '\0') + static_cast<char>(quoted.size() + 2) + quoted), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Probe(c.bytes).has_value(), c.usable) << c.name;
    EXPECT_EQ(Decode(c.bytes, 100, 100).has_value(), c.usable) << c.name;
  }
}

TEST(Picture, HonestPicturesDecodeAsImageMagickReadsThem) {
  // The demo's covers, and pictures of each kind an encoder writes: every
  // PNG colour type and depth, interlaced or not; JPEGs baseline and
  // progressive, subsampled or not, grey, with restart markers.
  testing::TempDir dir;
  ASSERT_TRUE(testing::Shell(std::string(VELMORINE_SOURCE_DIR "/tools/samples/draw-covers ") + dir.path() + " 2>&1"));
  const std::string g = "-size 64x48 gradient:'#3366cc'-'#cc9933' ";
  struct Made {
    std::string name, options, format = "";
  } made[] = {
      {"grey 1 bit.png", "-colorspace Gray -monochrome"},
      {"grey 4 bits.png", "-colorspace Gray -depth 4"},
      {"grey 8 bits.png", "-colorspace Gray -depth 8"},
      {"grey 16 bits.png", "-colorspace Gray -depth 16"},
      {"grey and alpha.png", "-colorspace Gray -alpha set -channel A -evaluate set 80% +channel -depth 8 "
                             "-define png:color-type=4"},
      {"palette.png", "", "PNG8:"},
      {"rgb.png", "-depth 8", "PNG24:"},
      {"rgba.png", "-alpha set -channel A -evaluate set 60% +channel -depth 8", "PNG32:"},
      {"rgb 16 bits.png", "", "PNG48:"},
      {"rgba 16 bits.png", "-alpha set", "PNG64:"},
      {"interlaced.png", "-depth 8 -interlace PNG", "PNG24:"},
      {"baseline.jpg", "-quality 85"},
      {"baseline 4-2-2.jpg", "-sampling-factor 2x1"},
      {"restart markers.jpg", "-define jpeg:optimize-coding=true -define jpeg:restart-interval=1"},
      {"grey.jpg", "-colorspace Gray"},
      {"progressive.jpg", "-interlace Plane"},
      {"progressive 4-4-4.jpg", "-interlace Plane -sampling-factor 1x1"},
      {"progressive grey.jpg", "-colorspace Gray -interlace Plane"},
  };
  for (const auto& m : made) {
    ASSERT_TRUE(testing::Shell("convert -size 64x48 gradient:'#3366cc'-'#cc9933' " + m.options + " " + m.format + "'" +
                               JoinPath(dir.path(), m.name) + "'"))
        << m.name;
  }
  std::vector<std::string> pictures;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) pictures.push_back(e.path());
  ASSERT_EQ(pictures.size(), 4 + std::size(made));
  for (const std::string& path : pictures) {
    ASSERT_TRUE(testing::Shell("convert '" + path + "' -depth 8 rgba:'" + path + ".rgba'")) << path;
    auto px = Decode(testing::Slurp(path), kMaxSide, kMaxSide);
    ASSERT_TRUE(px) << path;
    const std::string want = testing::Slurp(path + ".rgba");
    ASSERT_EQ(px->RGBA.size(), want.size()) << path;
    // JPEG decoders may differ by rounding in their transform and chroma
    // upsampling; nothing else may.
    const int most = path.ends_with(".jpg") ? 12 : 1;
    int worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      worst = std::max(worst, std::abs(int{px->RGBA[i]} - int{static_cast<unsigned char>(want[i])}));
    }
    EXPECT_LE(worst, most) << path;
  }
}

TEST(Picture, DecodesScaledToWhatIsDrawn) {
  auto big = Decode(PNG(800, 400, 0x204080), 200, 200);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->W, 200);
  EXPECT_EQ(big->H, 100);
  ASSERT_EQ(big->RGBA.size(), 200u * 100 * 4);
  EXPECT_EQ(big->RGBA[3], 255);  // opaque
  auto small = Decode(JPEG(60, 20), 200, 200);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->W, 60);
  EXPECT_EQ(small->H, 20);
}

class CacheTest : public ::testing::Test {
 protected:
  manifest::Cover put(const std::string& name, const std::string& bytes) {
    server.Put(name, bytes);
    return manifest::Cover{name, static_cast<int64_t>(bytes.size()), sha(bytes)};
  }
  Result<std::string> get(const manifest::Cover& c) {
    return cache.Get(Context::Background(), client, boost::urls::parse_uri(server.Base() + c.URL).value(), c);
  }
  size_t requests(const std::string& name) {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.target == "/" + name;
    return n;
  }

  testing::FakePublisher server;
  testing::TempDir dir;
  Cache cache{JoinPath(dir.path(), "covers")};
  fetch::Client client = fetch::New("0.0.0-test");
};

TEST_F(CacheTest, FetchedOnceAndAgainWhenDamaged) {
  const std::string bytes = PNG(64, 36);
  const manifest::Cover c = put("covers/a.png", bytes);
  auto path = get(c);
  ASSERT_TRUE(path) << path.error()->text();
  EXPECT_EQ(*path, JoinPath(cache.Dir(), c.SHA256));
  EXPECT_EQ(testing::Slurp(*path), bytes);
  // A later run (a new cache on the same folder) finds it.
  EXPECT_TRUE(Cache(cache.Dir()).Get(Context::Background(), client,
                                     boost::urls::parse_uri(server.Base() + c.URL).value(), c));
  EXPECT_EQ(requests("covers/a.png"), 1u);
  // Damaged on disk, same size or not: fetched again and whole. A load
  // looks at the size only; the same size damaged is found when decoded,
  // and the copy forgotten.
  for (std::string damage : {std::string(bytes.size(), 'x'), std::string("short")}) {
    ASSERT_FALSE(store::WriteAtomic(*path, damage, 0600));
    if (damage.size() == bytes.size()) {
      ASSERT_TRUE(get(c));
      EXPECT_EQ(requests("covers/a.png"), 1u);
      auto px = DecodeKept(*path, 100, 100);
      ASSERT_FALSE(px);
      ASSERT_TRUE(Is(px.error(), ErrChanged));
      cache.Forget(c.SHA256);
    }
    ASSERT_TRUE(get(c));
    EXPECT_EQ(testing::Slurp(*path), bytes);
    EXPECT_TRUE(DecodeKept(*path, 100, 100));
  }
  EXPECT_EQ(requests("covers/a.png"), 3u);
}

TEST_F(CacheTest, WhateverHoldsThePicturesNameIsReplaced) {
  const std::string bytes = PNG(48, 27);
  const manifest::Cover c = put("covers/t.png", bytes);
  const std::string path = JoinPath(cache.Dir(), c.SHA256);
  const std::string outside = JoinPath(dir.path(), "elsewhere");
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"a folder with a file in it",
       [&] {
         std::filesystem::create_directories(JoinPath(path, "inner"));
         ASSERT_FALSE(store::WriteAtomic(JoinPath(path, "inner", "f"), "x", 0600));
       }},
      {"an empty folder", [&] { std::filesystem::create_directory(path); }},
      {"a link to another file", [&] { std::filesystem::create_symlink(outside, path); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a larger file", [&] { ASSERT_FALSE(store::WriteAtomic(path, bytes + std::string(1 << 20, 'x'), 0600)); }},
  };
  for (const auto& k : cases) {
    ASSERT_FALSE(store::WriteAtomic(outside, bytes, 0600));
    std::filesystem::remove_all(cache.Dir());
    std::filesystem::create_directories(cache.Dir());
    k.make();
    auto got = get(c);
    ASSERT_TRUE(got) << k.name << ": " << got.error()->text();
    EXPECT_EQ(testing::Slurp(path), bytes) << k.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << k.name;
    EXPECT_EQ(testing::Slurp(outside), bytes) << k.name;  // never written through
  }
}

TEST_F(CacheTest, OnlyBytesThatMatchTheirNameAreDecoded) {
  const std::string bytes = PNG(40, 20);
  const manifest::Cover c = put("covers/k.png", bytes);
  auto path = get(c);
  ASSERT_TRUE(path);
  auto px = DecodeKept(*path, 100, 100);
  ASSERT_TRUE(px) << px.error()->text();
  EXPECT_EQ(px->W, 40);
  // Replaced after its check by another picture, cut short, or gone: a
  // copy fetched again may do.
  for (const std::string& other : {PNG(80, 40, 0xFF0000), bytes.substr(0, bytes.size() - 1)}) {
    ASSERT_FALSE(store::WriteAtomic(*path, other, 0600));
    auto r = DecodeKept(*path, 100, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrChanged));
  }
  auto gone = DecodeKept(JoinPath(cache.Dir(), sha("missing")), 100, 100);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrChanged));
  // The very bytes signed, but no picture, or a name that is no digest:
  // fetching again would change nothing.
  const std::string signedBytes = "GIF89a not ours";
  const std::string kept = JoinPath(cache.Dir(), sha(signedBytes)), named = JoinPath(dir.path(), "cover.png");
  ASSERT_FALSE(store::WriteAtomic(kept, signedBytes, 0600));
  ASSERT_FALSE(store::WriteAtomic(named, bytes, 0600));
  for (const std::string& p : {kept, named}) {
    auto r = DecodeKept(p, 100, 100);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(Is(r.error(), ErrUnusable)) << p;
    EXPECT_FALSE(Is(r.error(), ErrChanged)) << p;
  }
}

TEST_F(CacheTest, RefusedPicturesLeaveNothingToDraw) {
  // The server's bytes do not match the catalogue's digest.
  manifest::Cover wrong = put("covers/w.png", PNG(8, 8));
  wrong.SHA256 = sha("something else");
  EXPECT_FALSE(get(wrong));
  EXPECT_FALSE(std::filesystem::exists(JoinPath(cache.Dir(), wrong.SHA256)));
  // More than 4 MiB is not even asked for.
  manifest::Cover huge{"covers/h.png", kMaxBytes + 1, sha("h")};
  auto r = get(huge);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUnusable));
  EXPECT_EQ(requests("covers/h.png"), 0u);
  // Signed but no picture, or too large a picture: kept as fetched, never
  // fetched again, never drawn. A later load takes the copy on its size;
  // decoding it refuses it as it was signed, not as changed.
  for (const std::string& bytes : {std::string("GIF89a not ours"), PNG(4097, 1)}) {
    const manifest::Cover c = put("covers/u" + std::to_string(bytes.size()), bytes);
    auto u = get(c);
    ASSERT_FALSE(u);
    EXPECT_TRUE(Is(u.error(), ErrUnusable));
    auto kept = get(c);
    ASSERT_TRUE(kept);
    auto px = DecodeKept(*kept, 100, 100);
    ASSERT_FALSE(px);
    EXPECT_TRUE(Is(px.error(), ErrUnusable));
    EXPECT_FALSE(Is(px.error(), ErrChanged));
    EXPECT_EQ(requests(c.URL), 1u);
  }
}

TEST_F(CacheTest, KeepRemovesStalePictures) {
  const manifest::Cover a = put("a.png", PNG(8, 8, 0x111111)), b = put("b.jpg", JPEG(8, 8));
  ASSERT_TRUE(get(a));
  ASSERT_TRUE(get(b));
  ASSERT_FALSE(store::WriteAtomic(JoinPath(cache.Dir(), sha("gone") + ".part"), "x", 0600));
  ASSERT_FALSE(store::WriteAtomic(JoinPath(cache.Dir(), b.SHA256 + ".part"), "x", 0600));
  cache.Keep({b.SHA256});
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(cache.Dir())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{b.SHA256, b.SHA256 + ".part"}));
  Cache(JoinPath(dir.path(), "never made")).Keep({});  // no folder: nothing to do
}

}  // namespace
}  // namespace velmorine::cover
