#pragma once
// Everything the host sends, passed on: replies to their calls, events to their web views, window
// work to the "client-windows" queue, output to the labelled view as "desktop-data".

#include "app/blocking_pool.h"
#include "app/host_link.h"
#include "app/window_jobs.h"
#include "app/window_shell.h"
#include "wire/ui_frame.h"
#include "wire/ui_messages.h"

namespace pellora::app {

// Taskbar progress of a window; the engine that draws it is not built, so the app's is a no-op.
class TaskbarSink {
 public:
  virtual ~TaskbarSink() = default;
  virtual void set(std::string_view label, std::uint8_t state, std::uint32_t progress) = 0;
  virtual void clear(std::string_view label) = 0;
  virtual void shutdown() = 0;
};

class NoTaskbar final : public TaskbarSink {
 public:
  void set(std::string_view, std::uint8_t, std::uint32_t) override {}
  void clear(std::string_view) override {}
  void shutdown() override {}
};

// What the routing works with.
struct ClientContext {
  HostLink& link;
  WindowShell& shell;
  WindowJobs& jobs;
  TaskbarSink& taskbar;
  // The loop's waits on the outside (the control socket's owner, a host's start).
  BlockingPool& blocking;
};

void route_host_message(ClientContext& ctx, wire::HostMsg message);
void emit_desktop_data(ClientContext& ctx, const wire::DataFrame& frame);

}  // namespace pellora::app
