// Runs a coroutine to its end on an io_context of its own, on the calling thread, for callers that
// have no event loop (tests, tools): the calling thread blocks until the coroutine returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace pravellix::webapi {

template <class T>
T RunOnOwnLoop(boost::asio::awaitable<T> work) {
  boost::asio::io_context loop;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  // Until the coroutine has returned, not until the loop runs dry: libcurl may keep a timer of its
  // own pending after the last transfer.
  while (!result && !failure) {
    if (loop.run_one() == 0) break;
  }
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::logic_error("the coroutine ended without a result");
  return std::move(*result);
}

}  // namespace pravellix::webapi
