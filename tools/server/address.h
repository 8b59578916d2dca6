// IP addresses and networks as the service compares them. An IPv4 address
// mapped into IPv6 (how a socket listening on "::" sees an IPv4 peer,
// "::ffff:127.0.0.1") is that IPv4 address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace velmorine::server {

// A numeric address (no name is looked up), mapped IPv4 made plain;
// nothing for anything else.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view s);
// The one text of an address: mapped IPv4 as IPv4.
std::string AddressText(const boost::asio::ip::address& a);

// An address range: "10.0.0.0/8", "2001:db8::/32", or one address.
struct Network {
  boost::asio::ip::address base;  // with its bits past the prefix cleared
  int prefix = 0;                 // leading bits that count
  bool Contains(const boost::asio::ip::address& a) const;
};
// "ADDRESS" or "ADDRESS/BITS"; nothing for anything else (a host name, a
// prefix longer than the address).
std::optional<Network> ParseNetwork(std::string_view s);

// What the per-client limits count a client address as: an IPv4 address
// itself, an IPv6 one by its /64 ("2001:db8:1:2::/64"), the block one
// subscriber is given, so that its 2^64 addresses are one client. Text that
// is no address is kept as it is.
std::string ClientKey(std::string_view addr);

}  // namespace velmorine::server
