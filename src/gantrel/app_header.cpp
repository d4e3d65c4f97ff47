#include "gantrel/app_header.h"

#include <cstdint>
#include <vector>

#include "wire/json_writer.h"
#include "wire/utf8.h"

namespace pellora::gantrel {
namespace {

std::string encode(const AppHeader& header, std::string_view name) {
  std::vector<std::uint8_t> out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("v").number(std::uint64_t{1});
  w.key("secret").string(header.secret);
  w.key("key").string(header.key);
  w.key("publicKey").string(header.public_key);
  w.key("via").string(header.via);
  if (header.pairing) {
    w.key("pairing").boolean(true);
    if (header.certificate) {
      w.key("certificate").begin_object();
      w.key("deviceId").string(header.certificate->device_id);
      w.key("name").string(name);
      w.key("authority").string(header.certificate->authority);
      w.end_object();
    }
  }
  w.end_object();
  out.push_back('\n');
  return std::string(out.begin(), out.end());
}

}  // namespace

std::string app_header_line(const AppHeader& header) {
  const bool named = header.pairing && header.certificate;
  const std::string_view name = named ? std::string_view(header.certificate->name) : std::string_view();
  std::string line = encode(header, name);
  if (line.size() <= kAppHeaderMaxLine + 1) return line;
  // The certificate's name (its key id, free text) is the one member without a bound of its own: it
  // is cut on a character boundary to the longest start that lets the line fit.
  if (!named || encode(header, {}).size() > kAppHeaderMaxLine + 1) return {};
  std::size_t lo = 0, hi = name.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo + 1) / 2;
    if (encode(header, name.substr(0, wire::utf8_cut_length(name, mid))).size() <= kAppHeaderMaxLine + 1) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return encode(header, name.substr(0, wire::utf8_cut_length(name, lo)));
}

}  // namespace pellora::gantrel
