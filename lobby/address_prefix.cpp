/*
 * Parses an address, zeroes its host bytes and prints the rest, so one network gives one string.
 */
#include "lobby/address_prefix.h"

#include <boost/asio/ip/address.hpp>

namespace tbx::lobby {

std::string AddressPrefix(const std::string& address) {
  namespace ip = boost::asio::ip;
  // With an error code, make_address reports bad text here instead of throwing.
  boost::system::error_code ec;
  ip::address parsed = ip::make_address(address, ec);
  if (ec) return address;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) parsed = ip::make_address_v4(ip::v4_mapped, parsed.to_v6());
  if (parsed.is_v4()) {
    ip::address_v4::bytes_type bytes = parsed.to_v4().to_bytes();
    bytes[3] = 0;
    return ip::address_v4(bytes).to_string() + "/24";
  }
  ip::address_v6::bytes_type bytes = parsed.to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace tbx::lobby
