// Which Host headers the inspector answers: loopback addresses and "localhost" only, with any port.
// A web page whose own name was made to point at 127.0.0.1 (DNS rebinding) sends its own name and
// is refused, so it can read nothing of the recorded traffic.
#pragma once

#include <string_view>

namespace pravellix::inspect {

bool IsLoopbackHostHeader(std::string_view host);

}  // namespace pravellix::inspect
