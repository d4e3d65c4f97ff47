/*
 * Runs the app's top-level windows, each an undecorated GTK window around one WebKit view, and
 * carries traffic between their pages and the app. The window records sit in a map by label and
 * are handled on the main thread; entry points that touch them or the toolkit go through main_,
 * either posting and returning or waiting for the result. GTK signals update a record and go on to
 * the ShellEvents callbacks. Page messages are answered on the spot when they are window commands,
 * otherwise through a resolver that posts the answer back. Events reach a page as scripts, once it
 * has loaded.
 */
#include "app/gtk_shell.h"

#include <algorithm>
#include <filesystem>
#include <future>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "app/hit_test.h"
#include "app/page_scheme.h"
#include "app/window_commands.h"
#include "common/debug_log.h"
#include "host/records/host_helpers.h"
#include "host/store/state_file.h"
#include "host/store/state_store.h"
#include "platform/desktop_open.h"

namespace pellora::app {

namespace {

constexpr int kMinWidth = 680;
constexpr int kMinHeight = 560;
// Only windows whose label starts with this have their geometry sampled; ensure_waiting_window()
// builds its label with the same prefix.
constexpr std::string_view kGeometryLabelPrefix = "terminal-";

// EdgeHit::None would also come out as the south-east corner, so callers rule it out first, as
// on_press does.
GdkWindowEdge gdk_edge(EdgeHit hit) {
  switch (hit) {
    case EdgeHit::TopLeft: return GDK_WINDOW_EDGE_NORTH_WEST;
    case EdgeHit::Top: return GDK_WINDOW_EDGE_NORTH;
    case EdgeHit::TopRight: return GDK_WINDOW_EDGE_NORTH_EAST;
    case EdgeHit::Left: return GDK_WINDOW_EDGE_WEST;
    case EdgeHit::Right: return GDK_WINDOW_EDGE_EAST;
    case EdgeHit::BottomLeft: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case EdgeHit::Bottom: return GDK_WINDOW_EDGE_SOUTH;
    default: return GDK_WINDOW_EDGE_SOUTH_EAST;
  }
}

// Gives the CSS cursor name that gdk_cursor_new_from_name() takes. As in gdk_edge, None falls into
// the south-east default, so on_motion handles None before calling this.
const char* cursor_name(EdgeHit hit) {
  switch (hit) {
    case EdgeHit::TopLeft: return "nw-resize";
    case EdgeHit::Top: return "n-resize";
    case EdgeHit::TopRight: return "ne-resize";
    case EdgeHit::Left: return "w-resize";
    case EdgeHit::Right: return "e-resize";
    case EdgeHit::BottomLeft: return "sw-resize";
    case EdgeHit::Bottom: return "s-resize";
    default: return "se-resize";
  }
}

// Settles one page call on the main thread, once.
struct PendingReply {
  // Takes its own references, because the answer may come long after the signal handler that
  // received the reply has returned. The destructor drops both.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // A copy would release the same two references a second time; sharing goes through shared_ptr
  // instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // An error outcome rejects the page's promise with its text; a value resolves it.
  void settle(const CallOutcome& outcome) {
    if (!outcome) {
      webkit_script_message_reply_return_error_message(reply, outcome.error().c_str());
      return;
    }
    // The replace handler turns invalid UTF-8 into the replacement character; the default, strict,
    // would throw from inside a main-loop callback.
    const std::string text = outcome->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    // Text the engine cannot turn into a value still settles the call, as null, so the page is not
    // left waiting.
    if (!value) value = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

}  // namespace

// One open window's record and the data pointer of its signal handlers. The shell's map owns it
// through a unique_ptr, so its address stays put until on_destroy has the shell forget it.
struct GtkShell::Window {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Set when a load finishes and cleared when one starts or reload_all() asks for one; events
  // emitted while it is false are dropped, not queued.
  bool ready = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  EdgeHit edge = EdgeHit::None;
  // The last single press that did not start an edge resize, in root coordinates; on_message
  // passes it to window commands.
  std::optional<PagePress> press;

  void sample_geometry() {
    if (label.rfind(kGeometryLabelPrefix, 0) != 0 || !shell->events_.geometry) return;
    // Without a native window there is no real position to report yet.
    if (!gtk_widget_get_realized(GTK_WIDGET(window))) return;
    gint x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    if (width <= 0 || height <= 0 || scale <= 0) return;
    wire::ObservedWindow observed;
    observed.minimized = minimized;
    observed.maximized = maximized;
    // GTK measures in logical pixels, the sample in device pixels: at scale 2, x 100 and width 800
    // are reported as 200 and 1600.
    observed.x = x * scale;
    observed.y = y * scale;
    observed.width = static_cast<std::uint32_t>(width * scale);
    observed.height = static_cast<std::uint32_t>(height * scale);
    observed.scale_factor = scale;
    shell->events_.geometry(observed);
  }

  // The view is the window's only child, so its allocation gives the size whose borders are
  // tested; hit_test is also told when the window is maximized or fullscreen.
  EdgeHit edge_at(double x, double y) const {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(view), &area);
    return hit_test(x, y, area.width, area.height, maximized || fullscreen);
  }

  // ---- GTK signal handlers ----

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (self->shell->events_.close_requested) self->shell->events_.close_requested(self->label);
    // FALSE lets GTK's default handling go on, which destroys the window; on_destroy therefore
    // follows the close request.
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // This frees the record, so self must not be touched afterwards.
    self->shell->forget(self);
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    static_cast<Window*>(data)->sample_geometry();
    return FALSE;
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // Sampled after the flags are stored, so the report carries the new minimized and maximized
    // state.
    self->sample_geometry();
    return FALSE;
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    const bool focused = event->in != 0;
    // Focus-in and focus-out share this handler; a repeat of the known state is not passed on.
    if (focused == self->focused) return FALSE;
    self->focused = focused;
    if (self->shell->events_.focused) self->shell->events_.focused(self->label, focused);
    return FALSE;
  }

  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    const EdgeHit hit = self->edge_at(event->x, event->y);
    // The cursor is changed only when the edge changes. TRUE over an edge keeps the motion from
    // the page, which could otherwise set its own cursor over the resize one.
    if (hit == self->edge) return hit != EdgeHit::None;
    self->edge = hit;
    GdkWindow* target = gtk_widget_get_window(widget);
    if (hit == EdgeHit::None) {
      gdk_window_set_cursor(target, nullptr);
      return FALSE;  // the page sets its own cursor again
    }
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(hit));
    gdk_window_set_cursor(target, cursor);
    // The GDK window holds its own reference to the cursor, so ours is dropped. An unknown name
    // gives null, which just leaves the inherited cursor.
    if (cursor) g_object_unref(cursor);
    return TRUE;
  }

  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // GDK sends extra double and triple press events after the plain ones; skipping them keeps the
    // recorded press a plain one.
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    const EdgeHit hit = self->edge_at(event->x, event->y);
    if (hit != EdgeHit::None && event->button == GDK_BUTTON_PRIMARY) {
      // The window manager takes over the drag from here and needs the root position and event
      // time of the press. TRUE keeps this press from the page. Other buttons on an edge fall
      // through and are recorded like any press.
      gtk_window_begin_resize_drag(self->window, gdk_edge(hit), static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
      return TRUE;
    }
    self->press = PagePress{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                            event->time};
    return FALSE;
  }

  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Cleared at the start of each load, so scripts are not sent into a document that is still
    // being replaced.
    if (event == WEBKIT_LOAD_STARTED) self->ready = false;
    if (event == WEBKIT_LOAD_FINISHED) self->ready = true;
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer) {
    // Requests for a new window, such as a link with a _blank target, are dropped; windows are
    // made by build_window().
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri || g_ascii_strncasecmp(uri, "pellora://", 10) != 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Shared, because the resolver below and the task it posts both need it, and either may
    // outlive this handler.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    nlohmann::json message;
    if (gchar* text = jsc_value_to_json(value, 0)) {
      // With exceptions off, malformed text gives a discarded value instead of throwing;
      // page_call_from() then decides whether the message is a call.
      message = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
    }
    auto call = page_call_from(message);
    if (!call) {
      pending->settle(CallOutcome(unexpected(call.error())));
      return TRUE;
    }
    // Window commands need this window's widgets and state, so they run here and never reach
    // events_.call.
    if (is_window_command(call->cmd)) {
      WindowTarget target{self->window, self->view, self->maximized, self->fullscreen, self->press};
      pending->settle(run_window_command(target, call->cmd, call->args));
      return TRUE;
    }
    if (!self->shell->events_.call) {
      pending->settle(CallOutcome(unexpected("the app is not ready for page calls")));
      return TRUE;
    }
    MainQueue* main = &self->shell->main_;
    // The resolver captures the queue and the reply but not the window, so an answer can arrive
    // after the window has closed. It may be called on another thread; posting brings the settling
    // back to the main one.
    self->shell->events_.call(self->label, std::move(*call), [main, pending](CallOutcome outcome) {
      main->post([pending, outcome = std::move(outcome)] { pending->settle(outcome); });
    });
    // TRUE tells WebKit that the reply is taken care of, even if it is settled later.
    return TRUE;
  }
};

GtkShell::GtkShell(GtkApplication* app, MainQueue& main, ShellEvents events)
    : app_(app), main_(main), events_(std::move(events)) {
  // Registered on the default web context, the one build_window() gives its views, and before any
  // window can load its page.
  page_scheme_register(webkit_web_context_get_default());
}

// Defined here because destroying the map's unique_ptrs needs the complete Window type.
GtkShell::~GtkShell() = default;

GtkShell::Window* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void GtkShell::forget(Window* window) {
  // Copied first: the erase below frees the record that holds the label.
  const std::string label = window->label;
  // Without this, a late page message would call on_message with a freed record.
  g_signal_handlers_disconnect_by_data(window->content, window);
  windows_.erase(label);
  count_ = windows_.size();
  // Called last, so the callback sees the map and count without this window.
  if (events_.destroyed) events_.destroyed(label);
}

std::vector<ShellWindow> GtkShell::windows() {
  std::vector<ShellWindow> out;
  // The caller gets a copy, which may be out of date as soon as it is returned.
  main_.run_and_wait([&] {
    for (const auto& [label, window] : windows_) out.push_back(ShellWindow{label, window->focused});
  });
  return out;
}

void GtkShell::emit(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  // The label is copied and the script built now, because the caller's views and payload may be
  // gone when the task runs. The window is looked up only then, as it may close in between.
  main_.post([this, label = std::string(label), script = page_event_script(event, payload)] {
    Window* window = find(label);
    if (!window || !window->ready) return;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::emit_all(std::string_view event, const nlohmann::json& payload) {
  main_.post([this, script = page_event_script(event, payload)] {
    for (const auto& [label, window] : windows_) {
      // Pages still loading miss the event; nothing is sent again when they finish.
      if (!window->ready) continue;
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void GtkShell::reload_all() {
  main_.post([this] {
    for (const auto& [label, window] : windows_) {
      // Cleared here rather than left to on_load, so events posted between this script and the
      // start of the load do not go to the page being left.
      window->ready = false;
      webkit_web_view_evaluate_javascript(window->view, "location.reload()", -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  });
}

wire::OpenOutcome GtkShell::open_window(const wire::OpenWindow& request) {
  wire::OpenOutcome outcome;
  // The wait is what makes capturing the request and outcome by reference sound.
  main_.run_and_wait([&] { outcome = build_window(request); });
  return outcome;
}

// Must run on the main thread. The order matters: signals are connected and the record is stored
// before the page loads and the native window is made, so that events and a failure there find a
// complete record.
wire::OpenOutcome GtkShell::build_window(const wire::OpenWindow& request) {
  // Labels are the map's keys, so a second window with the same one is refused and the open one is
  // left as it is.
  if (find(request.label)) {
    return wire::OpenOutcome{wire::OpenOutcome::Failed{fmt::format("a window labelled {} is open", request.label)}};
  }
  auto record = std::make_unique<Window>();
  Window* w = record.get();
  w->shell = this;
  w->label = request.label;
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_application(w->window, app_);
  gtk_window_set_title(w->window, request.title.c_str());
  gtk_window_set_decorated(w->window, FALSE);
  // Without a placement the default size applies, while position and maximizing are skipped and
  // left to the window manager.
  const wire::Placement placement = request.placement.value_or(wire::Placement{});
  gtk_window_set_default_size(w->window, static_cast<gint>(placement.size[0]), static_cast<gint>(placement.size[1]));
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (request.placement && placement.position) {
    gtk_window_move(w->window, static_cast<gint>((*placement.position)[0]), static_cast<gint>((*placement.position)[1]));
  }
  if (request.placement && placement.maximized) gtk_window_maximize(w->window);
  // Shown without taking the focus when only visibility was asked for.
  gtk_window_set_focus_on_map(w->window, request.focus ? TRUE : FALSE);

  w->content = webkit_user_content_manager_new();
  const std::string label_script = page_label_script(request.label);
  // Injected before the page's own scripts run, so they can rely on it from the start; subframes
  // do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  const std::string handler(kPageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler.c_str(), nullptr);
  // The signal detail after "::" limits the handler to messages sent under this name, the one
  // registered just above.
  g_signal_connect(w->content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&Window::on_message), w);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content, "web-context",
                                         webkit_web_context_get_default(), nullptr));
  g_object_unref(w->content);  // the view holds it
  // The page's own background from the first frame, so a window never flashes light.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #121315; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GdkRGBA background{0x12 / 255.0, 0x13 / 255.0, 0x15 / 255.0, 1.0};
  webkit_web_view_set_background_color(w->view, &background);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  g_signal_connect(w->window, "delete-event", G_CALLBACK(&Window::on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(&Window::on_destroy), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(&Window::on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(&Window::on_state), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&Window::on_focus), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&Window::on_focus), w);
  // Selects the pointer events that on_motion and on_press depend on.
  gtk_widget_add_events(GTK_WIDGET(w->view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(&Window::on_motion), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Window::on_press), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Window::on_load), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Window::on_policy), w);

  // Stored before realizing, so that destroying the window on failure below goes through
  // on_destroy and forget() and takes the record out again.
  windows_.emplace(request.label, std::move(record));
  count_ = windows_.size();
  webkit_web_view_load_uri(w->view, std::string(kPageUri).c_str());
  gtk_widget_show(GTK_WIDGET(w->view));
  // Creates the native window without showing it, so a failure is found before anything appears.
  gtk_widget_realize(GTK_WIDGET(w->window));
  if (!gtk_widget_get_window(GTK_WIDGET(w->window))) {
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return wire::OpenOutcome{wire::OpenOutcome::NoNativeWindow{}};
  }
  // Presenting also shows the window, so focus wins over visible. With neither set, the window
  // stays hidden while its page loads.
  if (request.focus) {
    gtk_window_present(w->window);
  } else if (request.visible) {
    gtk_widget_show(GTK_WIDGET(w->window));
  }
  return wire::OpenOutcome{wire::OpenOutcome::Window{}};
}

// The result says whether the label was known, not whether the operation had its effect.
bool GtkShell::window_op(std::string_view label, const wire::WindowOp& op) {
  bool known = false;
  main_.run_and_wait([&] {
    Window* window = find(label);
    if (!window) return;
    known = true;
    std::visit(
        [&](const auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, wire::WindowOp::Unminimize>) {
            gtk_window_deiconify(window->window);
          } else if constexpr (std::is_same_v<O, wire::WindowOp::Show>) {
            gtk_widget_show(GTK_WIDGET(window->window));
          } else if constexpr (std::is_same_v<O, wire::WindowOp::Focus>) {
            gtk_window_present(window->window);
          } else if constexpr (std::is_same_v<O, wire::WindowOp::Destroy>) {
            // Runs on_destroy before returning, which frees the record; nothing after this may use
            // window.
            gtk_widget_destroy(GTK_WIDGET(window->window));
          } else {
            // Takes every remaining alternative, so an operation added without a title member
            // fails to compile here.
            gtk_window_set_title(window->window, o.title.c_str());
          }
        },
        op.op);
  });
  return known;
}

void GtkShell::ensure_waiting_window() {
  // A quick check that avoids reading the stored geometry when a window is already open.
  if (window_count() > 0) return;
  const auto stored = state::read_window_geometry_for_app(true);
  wire::Placement placement;
  placement.size = {stored.width, stored.height};
  if (stored.position) placement.position = std::array<double, 2>{stored.position->first, stored.position->second};
  placement.maximized = stored.maximized;
  wire::OpenWindow request{"terminal-" + state::new_uuid_v4(), host::product_display_name(), true, true, true,
                           placement};
  wire::OpenOutcome outcome;
  main_.run_and_wait([&] {
    // Checked again on the main thread, because a window may have opened since the first check;
    // that one then serves instead.
    if (windows_.empty()) outcome = build_window(request);
  });
  if (auto* failed = std::get_if<wire::OpenOutcome::Failed>(&outcome.outcome)) {
    state::debug_log_echo("openwin", fmt::format("waiting window: {}", failed->error));
  }
}

void GtkShell::show_fatal(std::string_view text) {
  auto closed = std::make_shared<std::promise<void>>();
  auto future = closed->get_future();
  main_.post([this, text = std::string(text), closed] {
    GtkWindow* owner = nullptr;
    for (const auto& [label, window] : windows_) {
      // Picks the focused window, or the first in the map if none has focus: with A and B open and
      // B focused, owner is A, then B. With no windows the dialog has no parent.
      if (window->focused || !owner) owner = window->window;
    }
    // Passed through "%s" so that percent signs in the text are shown, not read as format
    // directives.
    GtkWidget* box = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Pellora");
    // A heap-held shared_ptr carries the promise through the C callback's data pointer; the
    // response handler sets it and deletes the holder.
    auto* held = new std::shared_ptr<std::promise<void>>(closed);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer data) {
                       auto* promise = static_cast<std::shared_ptr<std::promise<void>>*>(data);
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       (*promise)->set_value();
                       delete promise;
                     }),
                     held);
    gtk_widget_show(box);
  });
  // Other threads wait until the dialog is answered. On the main thread a wait would block the
  // very loop that has to show it, so the call returns at once.
  if (!main_.on_main_thread()) future.wait();
}

void GtkShell::quit() {
  if (events_.quit) events_.quit();
}

Status<> GtkShell::copy_text(std::string_view text) {
  main_.run_and_wait([&] {
    // The length is passed because a string_view need not end in a zero byte; the wait keeps the
    // caller's text alive until the clipboard has taken it.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
  });
  return Ok{};
}

Expected<std::string> GtkShell::read_clipboard() {
  using Answer = std::optional<std::string>;
  // On the main thread, waiting on a future would block the loop that delivers the answer. This
  // GTK call runs the loop itself while it waits, so other events may be handled before it
  // returns.
  if (main_.on_main_thread()) {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return unexpected("The clipboard holds no text.");
    std::string out(text);
    g_free(text);
    return out;
  }
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  // Off the main thread, the request is posted and its callback fulfils the promise, while the
  // caller blocks on the future.
  main_.post([answer] {
    auto* held = new std::shared_ptr<std::promise<Answer>>(answer);
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* text, gpointer data) {
          auto* promise = static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
          (*promise)->set_value(text ? Answer(std::string(text)) : Answer());
          delete promise;
        },
        held);
  });
  auto text = future.get();
  // Only a missing text is an error; an empty string on the clipboard is returned as a normal
  // answer.
  if (!text) return unexpected("The clipboard holds no text.");
  return *text;
}

Status<> GtkShell::open_folder(const std::string& path) {
  const std::string uri = platform::file_uri_of(path);
  // An empty URI means the path could not be turned into one, so no handler is started.
  if (uri.empty()) return unexpected(fmt::format("{} cannot be opened as a folder.", path));
  return platform::open_with_default_handler(uri);
}

void GtkShell::pick_folder(std::string_view title, FolderPicked done) {
  // The dialog answers through its response signal on the main thread; nothing waits for it.
  main_.post([title = std::string(title), done = std::move(done)]() mutable {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose",
                                                                "_Cancel");
    auto* held = new FolderPicked(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* answer = static_cast<FolderPicked*>(data);
                       // Stays empty when the user cancels or the choice has no local file name,
                       // and done is called with that too.
                       std::optional<std::string> picked;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           picked = std::string(name);
                           g_free(name);
                         }
                       }
                       // The chooser is not owned by a parent, so this drops the reference gotten
                       // at creation; the file name has been copied by now.
                       g_object_unref(dialog);
                       if (*answer) (*answer)(std::move(picked));
                       delete answer;
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

Status<> GtkShell::show_item(const std::string& path) {
  if (platform::file_manager_show_item(path)) return Ok{};
  // No file manager answers on the bus: the folder opens instead, never the file.
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // For /tmp/out/log.txt this opens /tmp/out.
  return open_folder(parent);
}

}  // namespace pellora::app
