#pragma once
// Helpers shared by the wire tests: byte strings and running a coroutine to its end.

#include <utility>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "wire/frame.h"

namespace pellora::wire::test {

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs the coroutine on the context until it and everything else queued there is done.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace pellora::wire::test
