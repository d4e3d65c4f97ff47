/*
 * Builds the scripts a window runs in its page and reads the calls the page sends back. Both
 * script builders pass their values through literal, so a quote in a label, event name or payload
 * stays inside its JSON string.
 */
#include "app/page_link.h"

namespace pellora::app {

namespace {

// JSON text that is also a safe JavaScript literal: undecodable bytes are replaced, and the two
// line separators that older engines refuse inside strings are escaped.
std::string literal(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dump leaves non-ASCII text raw, so U+2028 and U+2029 arrive as the UTF-8 bytes E2 80 A8
    // and E2 80 A9. The bound keeps the look-ahead inside the text.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string page_label_script(std::string_view label) {
  return "window.__PELLORA__=" + literal(nlohmann::json{{"label", std::string(label)}}) + ";";
}

std::string page_event_script(std::string_view event, const nlohmann::json& payload) {
  return "window.__pelloraDispatch(" + literal(nlohmann::json(std::string(event))) + "," + literal(payload) + ")";
}

Expected<PageCall> page_call_from(const nlohmann::json& message) {
  if (!message.is_object()) return unexpected("a page call must be an object with `cmd`");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return unexpected("a page call's `cmd` must be a string");
  PageCall call{cmd->get<std::string>(), nullptr};
  // Any JSON type is accepted here, so each command has to check its own arguments.
  if (auto args = message.find("args"); args != message.end()) call.args = *args;
  return call;
}

}  // namespace pellora::app
