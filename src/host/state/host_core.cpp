/*
 * Builds the shared core so that its desktop link is non-null from the start, and hands that link
 * out only while it reports a window of the asked label.
 */
#include "host/state/host_core.h"

namespace pellora::host {

std::shared_ptr<HostCore> host_core_new(std::shared_ptr<DesktopLink> desktop_link) {
  auto core = std::make_shared<HostCore>();
  core->desktop_link = desktop_link ? std::move(desktop_link) : std::make_shared<DesktopLink>();
  return core;
}

std::optional<std::pair<std::string, std::shared_ptr<DesktopLink>>> clone_if_accepted(
    HostCore& core, const std::string& label) {
  if (!core.desktop_link || !core.desktop_link->has_window(label)) return std::nullopt;
  return std::make_pair(label, core.desktop_link);
}

}  // namespace pellora::host
