// The completion token for awaited operations whose errors are values: the operation's results come
// back as a tuple (error code first) instead of an exception, so a failing socket is an ordinary
// outcome to look at.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pravellix {

inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace pravellix
