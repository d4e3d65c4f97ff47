#include "gantrel/app_header.h"

#include <cstdint>
#include <vector>

#include "wire/json_writer.h"

namespace pellora::gantrel {

std::string app_header_line(const AppHeader& header) {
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
      w.key("name").string(header.certificate->name);
      w.key("authority").string(header.certificate->authority);
      w.end_object();
    }
  }
  w.end_object();
  out.push_back('\n');
  return std::string(out.begin(), out.end());
}

}  // namespace pellora::gantrel
