// Whether a host names this machine's loopback interface: the program's one loopback check.
#pragma once

#include <string_view>

namespace pravellix {

// True for "localhost" and for an IP literal of the loopback interface: IPv4 127.0.0.0/8 in the
// dotted form of four numbers, IPv6 ::1, or an IPv4-mapped 127.x.y.z (::ffff:127.0.0.1); an IPv6
// literal may stand in brackets. Nothing is resolved: any other name, or an address in another form
// ("127.1", a scoped IPv6 address), is not loopback.
bool IsLoopbackHost(std::string_view host);

}  // namespace pravellix
