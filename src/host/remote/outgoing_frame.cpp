/*
 * Chooses between a text frame and a compressed binary frame, falling back to text when
 * compression yields nothing.
 */
#include "host/remote/outgoing_frame.h"

#include <zlib.h>

#include <utility>

namespace pellora::remote {

std::string raw_deflate(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  // With room for the worst case, one Z_FINISH call completes the stream; any other outcome counts
  // as failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  out.resize(written);
  return out;
}

OutgoingFrame remote_encode_outgoing(std::string text, bool deflate) {
  if (deflate && text.size() >= kDeflateMinBytes) {
    std::string packed = raw_deflate(text);
    // Compression only viewed the text, so it is still whole for the fallback below.
    if (!packed.empty()) return OutgoingFrame{true, std::move(packed)};
  }
  return OutgoingFrame{false, std::move(text)};
}

}  // namespace pellora::remote
