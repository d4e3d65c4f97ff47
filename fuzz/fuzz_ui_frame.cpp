// Fuzzes the UI pipe's frames: the first byte is a kind and the rest its payload for decode_frame;
// the whole input is also read as a byte stream by the frame reader over a local socket pair.

#include "wire/ui_frame.h"  // first: it includes <utility> ahead of Boost.Asio

#include <cstddef>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "wire/desktop_hello.h"

namespace {

using namespace pellora::wire;

// A decoded data frame encodes back to the same frame.
void check_data_frame(const DataFrame& frame) {
  auto encoded = encode_data_frame(frame.label, frame.session_id, frame.text, frame.offset);
  if (!encoded) __builtin_trap();
  auto again = decode_frame((*encoded)[4], Bytes(encoded->begin() + 5, encoded->end()));
  if (!again || !(std::get<DataFrame>(*again) == frame)) __builtin_trap();
}

void check_frame(const UiFrame& frame) {
  if (const auto* data = std::get_if<DataFrame>(&frame)) {
    check_data_frame(*data);
  } else {
    (void)hello_from_json(std::get<UiMessage>(frame).text());
  }
}

// Whether every frame the input announces fits within it (or nearly), so that the reader never
// allocates a large payload for bytes that will not come.
bool lengths_fit(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  while (size - pos >= 4) {
    const std::uint32_t length = get_u32_le(data + pos);
    if (length < 1 || length > kMaxFrameLength) return true;  // the reader stops there
    if (length > size - pos - 4 + 4096) return false;
    if (length > size - pos - 4) return true;
    pos += 4 + length;
  }
  return true;
}

void read_stream(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket writer(io), reader(io);
  boost::asio::local::connect_pair(writer, reader);
  boost::system::error_code ec;
  boost::asio::write(writer, boost::asio::buffer(data, size), ec);
  if (ec) return;
  writer.close();
  boost::asio::co_spawn(
      io,
      [&reader]() -> boost::asio::awaitable<void> {
        while (true) {
          auto frame = co_await host_read_frame(reader);
          if (!frame || !*frame) co_return;
          check_frame(**frame);
        }
      },
      boost::asio::detached);
  io.restart();
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto decoded = decode_frame(data[0], Bytes(data + 1, data + size));
  if (decoded) check_frame(*decoded);
  if (lengths_fit(data, size)) read_stream(data, size);
  return 0;
}
