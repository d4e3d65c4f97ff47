/*
 * Builds the object in a byte buffer through JsonWriter and returns a copy as text; the three
 * values go in as given, so an empty address stays an empty string.
 */
#include "gantrel/status_file.h"

#include <cstdint>
#include <vector>

#include "wire/json_writer.h"

namespace pellora::gantrel {

std::string gate_status_json(const std::string& host_key, const std::string& lan_address,
                             const std::string& overlay_address) {
  std::vector<std::uint8_t> out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("hostKey").string(host_key);
  w.key("lanAddress").string(lan_address);
  w.key("overlayAddress").string(overlay_address);
  w.end_object();
  return std::string(out.begin(), out.end());
}

}  // namespace pellora::gantrel
