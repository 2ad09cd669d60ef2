#pragma once
// The network a client address belongs to, as far as the lobby can tell one party from another: one
// household or host sits behind one IPv4 /24 or one IPv6 /64 far more often than behind one address.

#include <string>

namespace tbx::lobby {

// "192.0.2.0/24" for 192.0.2.77, "2001:db8:1:2::/64" for 2001:db8:1:2::9 (IPv4 in IPv6 counts as IPv4).
// A text that is no address is its own prefix.
std::string AddressPrefix(const std::string& address);

}  // namespace tbx::lobby
