#pragma once
// What travels between a window and its page: the script that tells the page its label before any
// of its own scripts run, the script that hands it one event, and the shape of a page call. Every
// value is written by the JSON writer, never spliced in as text.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/expected.h"

namespace pellora::app {

// The name of the script message handler the page posts its calls to.
inline constexpr std::string_view kPageHandlerName = "pellora";

// "window.__PELLORA__={"label":...};"
std::string page_label_script(std::string_view label);

// "window.__pelloraDispatch(N,P)" with the event's name and payload as JSON literals.
std::string page_event_script(std::string_view event, const nlohmann::json& payload);

// A page call: {"cmd": name, "args": value}; args absent means null.
struct PageCall {
  std::string cmd;
  nlohmann::json args;
};
Expected<PageCall> page_call_from(const nlohmann::json& message);

}  // namespace pellora::app
