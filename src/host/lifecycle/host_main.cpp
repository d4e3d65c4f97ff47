/*
 * Runs the background host on the main thread, from process setup to exit code. host_main sets up
 * logging and signals, has host_claim_and_start settle who owns the control socket, starts the
 * services and then blocks until the end signal. The state file is read after the claim is
 * settled, so a start that gives up does not load it. Parts that may be absent are reached through
 * the host_slots table, and an empty slot is skipped. HostRecord carries the core and the claimed
 * socket from the claim to the control thread.
 */
#include "host/lifecycle/host_main.h"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host/control/control_ops.h"
#include "host/shells/shell_detect.h"
#include "common/debug_log.h"
#include "common/folders.h"
#include "host/lifecycle/host_launch.h"
#include "host/lifecycle/host_lifecycle.h"
#include "host/lifecycle/host_log.h"
#include "host/lifecycle/host_ownership.h"
#include "host/runtime/host_rt.h"
#include "host/lifecycle/host_signals.h"
#include "host/runtime/once_values.h"
#include "host/view/theme_watch.h"
#include "common/process_flags.h"
#include "host/records/random_token.h"
#include "platform/descriptor_limit.h"
#include "platform/end_signal.h"
#include "platform/link_folder.h"

namespace pellora::state {

namespace {

using namespace std::chrono_literals;
using host::HostCore;

constexpr std::size_t kGateSecretBytes = 32;

// A periodic thread of the core: sleeps its period, then runs the slot's tick, for ever.
void start_periodic(const char* name, std::chrono::milliseconds period,
                    const HostSlots::CoreStep& tick, const std::shared_ptr<HostCore>& core) {
  // An empty slot gets no thread, so callers can pass slots without checking them first.
  if (!tick) return;
  // The thread holds its own copy of the tick and of the shared pointer, so the core stays alive
  // as long as the loop runs. The thread is detached and the loop has no exit, so it lasts until
  // the process ends.
  std::thread([name, period, tick, core] {
    debug_set_thread_label(name);
    for (;;) {
      // Sleeping first puts the first tick one full period after the start. The time a tick takes
      // adds to the gap: a 250 ms period with a 50 ms tick runs about every 300 ms.
      std::this_thread::sleep_for(period);
      tick(core);
    }
  }).detach();
}

}  // namespace

std::shared_ptr<HostCore> host_core_start(std::shared_ptr<host::DesktopLink> desktop_link,
                                          StateStore store) {
  const HostSlots& slots = host_slots();
  // A copy, because the store is moved into the core below while the settings are still read after
  // that.
  const Settings settings = store.state.settings;
  const bool sync_debug = settings.sync_debug || sync_debug_env_switch();
  sync_debug_set(sync_debug);
  if (sync_debug) debug_start_log("host session");
  crash_reports_flag_set(settings.crash_reports);

  auto core = host::host_core_new(std::move(store), std::move(desktop_link));
  if (slots.road_install) slots.road_install(core);
  {
    // Detection runs before the lock is taken, so desktop_state_lock is held just for the move of
    // the result.
    auto shells = sessions::shells_detect();
    host::NamedGuard guard(core->desktop_state_lock);
    core->desktop_state.shells = std::move(shells);
  }
  // Set while the core is being built, before host_start_services hands the core to the gate slot.
  core->gate_secret = random_token(kGateSecretBytes);
  core->keep_awake.allowed.store(settings.keep_device_awake);
  core->keep_awake.screen.store(settings.keep_screen_on);
  if (slots.keep_awake_start) {
    slots.keep_awake_start(settings.keep_device_awake, settings.keep_screen_on);
  }
  // The system's light or dark preference as it is now; the theme watch follows it from here.
  core->system_prefers_dark.store(host::system_theme_read());
  if (slots.toast_reset_activation) slots.toast_reset_activation(core);

  // The periodic threads start once the shells, the secret and the keep-awake flags are in place,
  // so no tick finds those fields unfilled.
  start_periodic("presence", 30s, slots.presence_sweep, core);
  start_periodic("bridges", 2s, slots.bridge_reload, core);
  start_periodic("vp-watch", 500ms, slots.viewport_sweep, core);
  start_periodic("act-watch", 250ms, slots.activity_sweep, core);
  start_periodic("theme-watch", 500ms, slots.watch_system_theme, core);
  start_periodic("notice-watch", 2s, slots.notices_flush_outbox, core);

  if (slots.push_sender_start) slots.push_sender_start(core);
  if (sync_debug) start_lock_watch(core);
  return core;
}

ClaimOutcome host_claim_and_start(std::shared_ptr<host::DesktopLink> desktop_link,
                                  const std::vector<std::string>& args) {
  // A link folder that is not ours ends the start: running without the control socket would leave
  // a host that nothing can reach or replace, and every later start would do the same.
  if (auto folder = platform::link_folder_ensure(); !folder) {
    // The error text becomes the string alternative of ClaimOutcome, which host_main logs and
    // turns into exit code 1.
    return std::move(folder).error();
  }
  const StartKind kind = start_kind_from_args(args);
  const std::string name = platform::control_pipe_name();
  std::optional<control::ControlFirstInstance> instance;
  // Runs once per pass of the claim loop. The instance is captured by reference and filled on
  // success alone, so after the loop it is empty unless this process claimed the socket.
  auto create = [&instance, name](std::string& error) {
    auto got = control::control_pipe_create_first_instance(name);
    if (!got) {
      error = got.error();
      return CreateOutcome::Failed;
    }
    // A socket held by another process arrives as a value, not an error. The difference matters:
    // the claim loop negotiates or waits on Held, but stops trying on Failed.
    if (std::holds_alternative<platform::Held>(*got)) return CreateOutcome::Held;
    instance.emplace(std::get<control::ControlFirstInstance>(std::move(*got)));
    return CreateOutcome::Claimed;
  };
  const ClaimResult claimed = ownership_claim_loop(kind, name, ownership_real_steps(name, create));
  // GiveUp is the one result that ends the start here. RunUnowned goes on with an empty instance,
  // and host_start_services then starts no control thread.
  if (claimed.kind == ClaimResult::Kind::GiveUp) return AnotherInstanceOwns{};

  auto dir = app_data_dir();
  if (!dir) return std::string("could not find the app data directory");
  auto store = store_load_state(*dir / kStateFileName);
  if (!store) return std::move(store).error();
  log_headless_start(*dir, args);

  auto host = std::make_shared<HostRecord>();
  host->core = host_core_start(std::move(desktop_link), std::move(*store));
  host->instance = std::move(instance);
  return host;
}

Status<> host_start_services(HostRecord& host) {
  const HostSlots& slots = host_slots();
  const auto& core = host.core;
  // Sessions are resumed before anything else is started, and a failure returns at once, so no
  // slot runs and no control thread exists in that case.
  if (auto resumed = hosted_resume_sessions(core); !resumed) return resumed;

  if (slots.toast_register_app_id) {
    // A failed registration costs a log line and the start goes on.
    if (auto registered = slots.toast_register_app_id(); !registered) {
      debug_log_echo("notifications",
                     fmt::format("could not register the toast app id: {}", registered.error()));
    }
  }
  if (slots.handoff_thread_spawn) slots.handoff_thread_spawn(core);
  if (slots.session_end_listener_start) slots.session_end_listener_start(core);
  if (slots.boot_run_value_set) slots.boot_run_value_set();
  if (slots.gate_start_blocking) {
    // Runs on a detached blocking task with its own copies of the slot and the core, so the start
    // does not wait for the gate.
    rt_spawn_blocking([gate = slots.gate_start_blocking, core] { gate(core); }).detach();
  }
  if (slots.connectivity_task_start) slots.connectivity_task_start(core);
  if (slots.spawn_stale_cleanup) slots.spawn_stale_cleanup();

  std::optional<control::ControlFirstInstance> instance;
  {
    // The swap under the lock empties the record, so a second call finds nothing and starts no
    // second control thread. The lock is released before the thread is spawned.
    std::lock_guard lock(host.instance_lock);
    instance.swap(host.instance);
  }
  if (instance) {
    auto ops = std::make_shared<control::ControlOps>();
    ops->core = core;
    ops->updater = host.updater;
    // The two callbacks hold the core weakly: they do not keep it alive themselves, and they do
    // nothing once it is gone.
    std::weak_ptr<HostCore> weak = core;
    ops->end_sessions_for_takeover = [weak] {
      if (auto held = weak.lock()) end_sessions_for_takeover(held);
    };
    ops->hand_over_for_update = [weak] {
      if (auto held = weak.lock()) hosted_hand_over_for_update(held);
    };
    // Comes last, so command-line requests are served after the sessions are resumed and the slots
    // above have been called.
    control::control_thread_spawn(std::move(*instance), control::control_ops_handler(std::move(ops)));
  }
  return Ok{};
}

int host_main(const HostMainOptions& options) {
  // 1-3. The process.
  (void)headless_flag_init(true);
  host_signals_prepare();
  (void)redirect_headless_log();
  debug_set_thread_label("main");
  // Windows, devices and the command line all connect to this process: it takes every descriptor
  // the system allows, so a flood on one listener does not starve the others as soon.
  if (auto raised = platform::descriptor_limit_raise(); !raised) {
    // Not fatal: the host goes on with the descriptor limit it has.
    debug_log_echo("host", raised.error());
  } else if (raised->after != raised->before) {
    debug_log("host", fmt::format("descriptor limit raised from {} to {}", raised->before, raised->after));
  }
  // 4-5. Linux needs no COM and no separate console-host library.
  (void)console_host_load();
  host_signals_watch();

  // 6. The claim.
  auto outcome = host_claim_and_start(options.desktop_link, options.args);
  if (std::holds_alternative<AnotherInstanceOwns>(outcome)) return 0;
  if (auto* failure = std::get_if<std::string>(&outcome)) {
    debug_log_echo("host", fmt::format("could not start: {}", *failure));
    return 1;
  }
  auto host = std::get<std::shared_ptr<HostRecord>>(std::move(outcome));
  const auto core = host->core;

  // 7. The services.
  if (auto served = host_start_services(*host); !served) {
    debug_log_echo("host", fmt::format("could not serve: {}", served.error()));
    // The core and its threads exist by now, so a failed service start goes through the same
    // shutdown as a normal end. The failed claim above returned no core to shut down.
    host_shutdown(core);
    return 1;
  }

  // 8. The desktop side (Linux has no service session: this always runs).
  {
    // desktop_ops_start runs whether or not there is a UI server. With the slot filled, the server
    // takes over the job handle; otherwise the handle is dropped at the end of this block.
    auto jobs = desktop_ops_start(core);
    if (const auto& ui = host_slots().ui_server_start) ui(core, std::move(jobs));
  }
  if (options.start_desktop_app) launch_desktop_client(std::nullopt);

  // 9-12. The end.
  platform::host_wait_until_done();
  host_shutdown(core);
  // Must follow host_shutdown, because it reports that the shutdown is complete.
  platform::host_signal_shutdown_finished();
  return 0;
}

}  // namespace pellora::state
