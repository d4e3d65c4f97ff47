/*
 * Dispatches each decoded host message by its type. Replies, events and the leaving reason are
 * handled at once on the calling thread, while window and taskbar work is posted as jobs. The
 * outcome of an opened window travels back to the host over the same link.
 */
#include "app/host_messages.h"

#include <type_traits>

#include "common/process_flags.h"

namespace pellora::app {

namespace {

void route_event(ClientContext& ctx, wire::host_msg::Event& event) {
  if (!event.label) {
    ctx.shell.emit_all(event.event, event.payload);
    return;
  }
  // The app keeps two values from this event for itself before the page gets it unchanged; a
  // missing field or one of the wrong type leaves the stored value as it was.
  if (event.event == "desktop-state" && event.payload.is_object()) {
    if (auto it = event.payload.find("crashReports"); it != event.payload.end() && it->is_boolean()) {
      state::crash_reports_flag_set(it->get<bool>());
    }
    if (auto it = event.payload.find("currentProjectId"); it != event.payload.end() && it->is_string()) {
      ctx.link.set_window_project(*event.label, it->get<std::string>());
    }
  }
  ctx.shell.emit(*event.label, event.event, event.payload);
}

}  // namespace

void route_host_message(ClientContext& ctx, wire::HostMsg message) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, wire::host_msg::Reply>) {
          // An error takes precedence: the result is passed on only when no error is set.
          if (m.err) {
            ctx.link.route_reply(m.id, CallOutcome(unexpected(*m.err)));
          } else {
            ctx.link.route_reply(m.id, CallOutcome(std::move(m.ok)));
          }
        } else if constexpr (std::is_same_v<M, wire::host_msg::Event>) {
          route_event(ctx, m);
        } else if constexpr (std::is_same_v<M, wire::host_msg::Open>) {
          // The message dies when this function returns, so the job takes it by move. The context
          // is held by reference and must outlive every queued job.
          ctx.jobs.post([&ctx, open = std::move(m)] {
            auto outcome = ctx.shell.open_window(open.window);
            // The request id and label are echoed so that the host can match the outcome to its
            // request.
            ctx.link.notify_message(
                wire::ClientMsg{wire::client_msg::Opened{open.request, open.window.label, outcome}});
          });
        } else if constexpr (std::is_same_v<M, wire::host_msg::Window>) {
          ctx.jobs.post([&ctx, window = std::move(m)] {
            // One job applies the whole list, which keeps the operations in the order the host
            // sent them.
            for (const auto& op : window.ops) ctx.shell.window_op(window.label, op);
          });
        } else if constexpr (std::is_same_v<M, wire::host_msg::Taskbar>) {
          ctx.jobs.post([&ctx, bar = std::move(m)] { ctx.taskbar.set(bar.label, bar.state, bar.progress); });
        } else if constexpr (std::is_same_v<M, wire::host_msg::ClearTaskbar>) {
          ctx.jobs.post([&ctx, bar = std::move(m)] { ctx.taskbar.clear(bar.label); });
        } else if constexpr (std::is_same_v<M, wire::host_msg::Leaving>) {
          ctx.link.set_leaving(std::move(m.reason));
        }
      },
      message.msg);
}

void emit_desktop_data(ClientContext& ctx, const wire::DataFrame& frame) {
  ctx.shell.emit(frame.label, "desktop-data",
                 nlohmann::json{{"sessionId", frame.session_id}, {"data", frame.text}, {"offset", frame.offset}});
}

}  // namespace pellora::app
