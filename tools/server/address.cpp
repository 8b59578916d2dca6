/*
 * Parses numeric IPv4 and IPv6 addresses and ranges, with IPv4 mapped into IPv6 made plain IPv4 by
 * plain before anything else sees it. Prefix comparison masks either family into one 16-byte
 * buffer, IPv4 filling its first four bytes, so both share one path. ClientKey uses the same
 * masking to fold an IPv6 address into its /64.
 */
#include "tools/server/address.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace velmorine::server {

namespace ip = boost::asio::ip;

namespace {

ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// The address's bytes, most significant first, with those past `bits`
// cleared.
ip::address_v6::bytes_type masked(const ip::address& a, int bits) {
  ip::address_v6::bytes_type out{};
  size_t n = 0;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    n = b.size();
  } else {
    out = a.to_v6().to_bytes();
    n = out.size();
  }
  for (size_t i = 0; i < n; ++i) {
    // Bits of byte i that fall inside the prefix: for bits 20, byte 2 keeps 4, and 0xff00 >> 4
    // leaves 0xf0 in the low byte; keep 0 leaves 0x00, keep 8 leaves 0xff.
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    out[i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
  return out;
}

}  // namespace

std::optional<ip::address> ParseAddress(std::string_view s) {
  boost::system::error_code ec;
  const auto a = ip::make_address(s, ec);
  if (ec) return std::nullopt;
  return plain(a);
}

std::string AddressText(const ip::address& a) { return plain(a).to_string(); }

bool Network::Contains(const ip::address& a) const {
  const ip::address p = plain(a);
  // The family is compared first: both families' bytes start at the buffer's front, so without it
  // an IPv4 address could match an IPv6 range.
  return p.is_v4() == base.is_v4() && masked(p, prefix) == masked(base, prefix);
}

std::optional<Network> ParseNetwork(std::string_view s) {
  const size_t slash = s.find('/');
  auto raw = ParseAddress(s.substr(0, slash));
  if (!raw) return std::nullopt;
  // A mapped range ("::ffff:10.0.0.0/104") is the IPv4 range it maps.
  boost::system::error_code ec;
  const auto given = ip::make_address(s.substr(0, slash), ec);
  // A mapped range's prefix counts the 96 bits of the mapping prefix, which the parsed, plain IPv4
  // address no longer has.
  const int offset = given.is_v6() && raw->is_v4() ? 96 : 0;
  const int width = raw->is_v4() ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = s.substr(slash + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // A sign is refused even where from_chars would take one ("-0").
    if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() || digits[0] == '-' ||
        digits[0] == '+') {
      return std::nullopt;
    }
    bits -= offset;
    if (bits < 0 || bits > width) return std::nullopt;
  }
  Network n{*raw, bits};
  const auto b = masked(*raw, bits);
  if (raw->is_v4()) {
    // masked left the four IPv4 bytes at the buffer's front.
    n.base = ip::make_address_v4(ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
  } else {
    n.base = ip::make_address_v6(b);
  }
  return n;
}

std::string ClientKey(std::string_view addr) {
  const auto a = ParseAddress(addr);
  // Text that does not parse is its own key.
  if (!a) return std::string(addr);
  if (a->is_v4()) return a->to_string();
  return ip::make_address_v6(masked(*a, 64)).to_string() + "/64";
}

}  // namespace velmorine::server
