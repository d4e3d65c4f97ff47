/*
 * Keeps the app linked to a host: it connects, says hello, passes the host's messages on until the
 * link breaks, and starts again. client_session_run() does this in rounds, and the result of one
 * round (accepted, refused or no answer) decides whether the next one just waits, starts a host
 * first or never comes. Outgoing frames go the other way, through the queue attached to the link
 * and a writer coroutine. Work that blocks goes to the pool, and its result comes back to the
 * loop's thread.
 */
#include "app/connection_loop.h"

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "app/client_settings.h"
#include "common/debug_log.h"
#include "common/process_flags.h"
#include "host/lifecycle/host_launch.h"
#include "pellora/version.h"
#include "platform/first_instance.h"
#include "platform/link_folder.h"
#include "wire/ui_frame.h"

namespace pellora::app {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// An older host can be replaced, so HostOlder carries no text. A newer one leads to a relaunch of
// the app, but an app already relaunched for the host and still refused gets the fatal text, or it
// would relaunch without end.
RefusalAnswer refusal_message(const std::optional<wire::Refusal>& refusal, bool relaunched_for_host) {
  using Kind = RefusalAnswer::Kind;
  if (!refusal) return {Kind::Fatal, std::string(kFatalNotTaken)};
  return std::visit(
      [&](const auto& r) -> RefusalAnswer {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, wire::Refusal::BuildMismatch>) {
          if (!r.host_newer) return {Kind::HostOlder, ""};
          if (relaunched_for_host) return {Kind::Fatal, std::string(kFatalNewerAfterRelaunch)};
          return {Kind::RelaunchForHost, ""};
        } else if constexpr (std::is_same_v<R, wire::Refusal::WrongSession>) {
          return {Kind::Fatal, std::string(kFatalOtherSession)};
        } else if constexpr (std::is_same_v<R, wire::Refusal::Busy>) {
          return {Kind::Fatal, std::string(kFatalBusy)};
        } else {
          return {Kind::Fatal, std::string(kFatalNotTaken)};
        }
      },
      refusal->reason);
}

namespace {

// One connection's frame queue: unbounded, drained in order by the connection's writer.
class AsioFrameQueue final : public FrameSender, public std::enable_shared_from_this<AsioFrameQueue> {
 public:
  explicit AsioFrameQueue(asio::io_context& io) : io_(io), wake_(io) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  // True means queued, not written: frames still waiting when the queue closes are dropped.
  bool push(wire::Bytes frame) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      frames_.push_back(std::move(frame));
    }
    poke();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    poke();
  }

  // Takes the whole queue in one swap and writes without the lock, so push() does not wait for the
  // socket. closed_ is tested between batches, so after a close the batch in hand runs on until it
  // is written or a write fails.
  asio::awaitable<void> write_all(std::shared_ptr<Socket> socket) {
    auto self = shared_from_this();
    for (;;) {
      std::deque<wire::Bytes> batch;
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return;
        batch.swap(frames_);
      }
      if (batch.empty()) {
        boost::system::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      for (const auto& frame : batch) {
        boost::system::error_code ec;
        co_await asio::async_write(*socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          close();
          co_return;
        }
      }
    }
  }

 private:
  void poke() {
    // The timer must not be used from two threads at once, so the cancel is posted to the runtime.
    // With one thread running it, the cancel also cannot fall between the writer's look at an
    // empty queue and its wait, where it would be lost.
    asio::post(io_, [self = shared_from_this()] { self->wake_.cancel(); });
  }

  asio::io_context& io_;
  asio::steady_timer wake_;
  std::mutex mutex_;
  std::deque<wire::Bytes> frames_;
  bool closed_ = false;
};

// Runs `fn` on the app's blocking pool and resumes the calling coroutine with its result, so a
// probe of the control socket or a host's start never holds the loop's runtime.
template <class T>
asio::awaitable<T> run_blocking(BlockingPool& pool, std::function<T()> fn) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [&pool, fn = std::move(fn)](auto handler) mutable {
        // The pool's jobs are copyable; the coroutine's handler is not.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        pool.post([fn = std::move(fn), held]() mutable {
          T value = fn();
          auto ex = asio::get_associated_executor(*held);
          // Posted to the coroutine's own executor, so the code after co_await continues on the
          // loop's thread and not on the pool's.
          asio::post(ex, [held, value = std::move(value)]() mutable { std::move(*held)(std::move(value)); });
        });
      },
      asio::use_awaitable);
}

// Waits on the loop's runtime, without a thread of its own, until the user answers the start-host
// prompt. The answer is taken on the runtime's thread, so it cannot slip in between the look at
// `answered` and the wait.
asio::awaitable<void> wait_for_answer(HostPrompt& prompt) {
  struct Answer {
    explicit Answer(const asio::any_io_executor& ex) : timer(ex) {
      timer.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer timer;
    bool answered = false;
  };
  const auto ex = co_await asio::this_coro::executor;
  auto answer = std::make_shared<Answer>(ex);
  // Held weakly, since the prompt may keep this callback after the wait is over; a late wake then
  // finds nothing to do.
  prompt.when_woken([weak = std::weak_ptr<Answer>(answer)] {
    auto held = weak.lock();
    if (!held) return;
    asio::post(held->timer.get_executor(), [held] {
      held->answered = true;
      held->timer.cancel();
    });
  });
  while (!answer->answered) {
    boost::system::error_code ec;
    co_await answer->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Takes its arguments by value because it runs detached and can outlast the attempt that started
// it. Closing the socket makes the pending read fail, which is how the deadline ends it. done is
// looked at after the sleep, so a socket whose read ended in time is left alone.
asio::awaitable<void> close_after(std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep,
                                  std::shared_ptr<Socket> socket, std::shared_ptr<bool> done,
                                  std::chrono::milliseconds after) {
  co_await sleep(after);
  if (!*done) {
    boost::system::error_code ec;
    socket->close(ec);
  }
}

asio::awaitable<void> run_writer(std::shared_ptr<AsioFrameQueue> queue, std::shared_ptr<Socket> socket) {
  co_await queue->write_all(std::move(socket));
}

// HeldOlder is a refusal that may pass: an older host answered while its replacement was starting.
// The socket is set for Accepted alone.
struct Attempt {
  enum class Kind { Failed, Accepted, HeldOlder, Refused };
  Kind kind = Kind::Failed;
  std::shared_ptr<Socket> socket;
  std::optional<wire::Refusal> refusal;
};

}  // namespace

LoopOptions loop_defaults(LoopOptions o, ClientContext& ctx) {
  if (o.pipe_name.empty()) o.pipe_name = platform::desktop_pipe_name();
  if (!o.now) o.now = [] { return std::chrono::steady_clock::now(); };
  if (!o.sleep) {
    o.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, d);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
  }
  if (!o.launch_host) o.launch_host = [](bool replace) { return state::launch_host_process(replace); };
  if (!o.probe_owner) o.probe_owner = [] { return state::probe_host_owner(); };
  if (!o.dont_ask) o.dont_ask = [] { return read_client_dont_ask(); };
  if (!o.peer_allowed) {
    const auto own_session = platform::process_session_id(::getpid());
    o.peer_allowed = [own_session](const platform::PeerIdentity& peer) {
      return platform::peer_is_pinned_same_user_and_session(peer, ::geteuid(), own_session);
    };
  }
  if (!o.log) o.log = [](std::string_view line) { state::debug_log_echo("client", line); };
  // log has its default by now, and this step copies it; with the order reversed the copy could be
  // empty.
  if (!o.fatal) {
    o.fatal = [&ctx, log = o.log](std::string_view text) {
      log(text);
      ctx.shell.show_fatal(text);
      ctx.shell.quit();
    };
  }
  if (!o.quit) o.quit = [&ctx] { ctx.shell.quit(); };
  if (!o.relaunch_for_host) o.relaunch_for_host = [&ctx] { ctx.shell.quit(); };
  return o;
}

namespace {

// Built anew for each attempt, so the window list and the focus request are current. first stays
// true until a host accepts, so the reopen list goes with each hello up to then and with none
// after.
wire::Hello make_hello(ClientContext& ctx, const LoopOptions& o, bool first,
                       const std::vector<wire::ReopenWindow>& reopen,
                       const std::optional<std::string>& focus) {
  wire::Hello hello;
  hello.build = o.build ? *o.build : wire::build_id_current(kVersion);
  hello.pid = static_cast<std::uint32_t>(::getpid());
  hello.session_id = platform::process_session_id(::getpid());
  hello.identifier = std::string(wire::kDesktopIdentifier);
  hello.reason = first ? (o.relaunched_from ? "relaunch" : "launch") : "reconnect";
  for (const auto& w : ctx.shell.windows()) {
    hello.windows.push_back(wire::ClientWindow{w.label, w.focused, ctx.link.window_project(w.label)});
  }
  hello.focus_session = o.focus_request ? o.focus_request() : focus;
  if (first) hello.reopen = reopen;
  return hello;
}

asio::awaitable<Attempt> attempt_once(asio::io_context& io, const LoopOptions& o, const wire::Hello& hello,
                                      bool replacing) {
  using Kind = Attempt::Kind;
  const auto start = o.now();
  std::optional<platform::LinkConnection> connection;
  for (;;) {
    auto made = co_await platform::link_connect(io, o.pipe_name);
    if (made) {
      connection.emplace(std::move(*made));
      break;
    }
    if (made.error().not_running) co_return Attempt{};
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(o.now() - start);
    if (spent >= kBusyWait) co_return Attempt{};
    // With 20 ms of the limit left this sleeps 20 ms; with 300 ms left it sleeps 50 ms.
    co_await o.sleep(std::clamp(kBusyWait - spent, 1ms, 50ms));
  }
  // Tested before the hello goes out, so a peer that is not allowed is told nothing of the app's
  // windows.
  if (!o.peer_allowed(connection->peer)) co_return Attempt{};
  auto socket = std::make_shared<Socket>(std::move(connection->socket));
  auto frame = wire::encode_message_frame(wire::ClientMsg{hello});
  if (!frame) co_return Attempt{};
  boost::system::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Attempt{};

  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, close_after(o.sleep, socket, done, kWelcomeDeadline), asio::detached);
  auto read = co_await wire::read_frame(*socket);
  *done = true;
  if (!read || !*read) co_return Attempt{};
  const auto* message = std::get_if<wire::UiMessage>(&**read);
  if (!message) co_return Attempt{};
  auto decoded = wire::host_msg_from_json(message->text());
  if (!decoded) co_return Attempt{};
  auto* welcome = std::get_if<wire::Welcome>(&decoded->msg);
  if (!welcome) co_return Attempt{};
  state::crash_reports_flag_set(welcome->crash_reports);
  if (welcome->accepted) co_return Attempt{Kind::Accepted, socket, std::nullopt};
  // Once a replacement was started, the old host may still answer for a while, so its refusal lets
  // the round go on. When nothing is being replaced, the same refusal ends the round.
  if (replacing && welcome->refusal) {
    if (auto* mismatch = std::get_if<wire::Refusal::BuildMismatch>(&welcome->refusal->reason);
        mismatch && !mismatch->host_newer) {
      co_return Attempt{Kind::HeldOlder, nullptr, welcome->refusal};
    }
  }
  co_return Attempt{Kind::Refused, nullptr, welcome->refusal};
}

}  // namespace

asio::awaitable<void> client_session_run(asio::io_context& io, ClientContext& ctx, HostPrompt& prompt,
                                         LoopOptions o) {
  o = loop_defaults(std::move(o), ctx);
  // These last across rounds. first holds until a host has accepted once. quiet is set once a host
  // was started or waited for, so a second failure is fatal and hosts are not started over and
  // over. replacing is set while an older host is to go. An accepted connection clears all three.
  bool first = true;
  bool quiet = false;
  bool replacing = false;
  auto period = kFirstConnectPeriod;
  std::vector<wire::ReopenWindow> reopen = std::move(o.reopen);
  std::optional<std::string> focus = o.focus_session;

  // Asks the user unless they chose not to be asked; the wait has no time limit.
  auto prompt_wait = [&](std::string_view state_text) -> asio::awaitable<void> {
    // An answer that is not set does not equal true, so the user is asked.
    if (o.dont_ask() == true) co_return;
    ctx.jobs.post([&ctx] { ctx.shell.ensure_waiting_window(); });
    prompt.begin_wait();
    prompt.emit_host_connection(ctx.shell, state_text);
    co_await wait_for_answer(prompt);
  };
  // Starts a host; false when that failed (the fatal text has been shown).
  auto launch = [&](bool replace) -> asio::awaitable<bool> {
    prompt.emit_host_connection(ctx.shell, "starting");
    auto launched =
        co_await run_blocking<Expected<pid_t>>(ctx.blocking, [&o, replace] { return o.launch_host(replace); });
    if (!launched) {
      o.fatal(fmt::format("Pellora could not start its host: {}", launched.error()));
      co_return false;
    }
    co_return true;
  };

  for (;;) {
    if (!quiet) prompt.emit_host_connection(ctx.shell, first ? "connecting" : "lost");
    const auto deadline = o.now() + period;
    std::optional<wire::Refusal> held;
    bool have_held = false;
    Attempt outcome;
    for (;;) {
      auto attempt = co_await attempt_once(io, o, make_hello(ctx, o, first, reopen, focus), replacing);
      if (attempt.kind == Attempt::Kind::Accepted || attempt.kind == Attempt::Kind::Refused) {
        outcome = std::move(attempt);
        break;
      }
      if (attempt.kind == Attempt::Kind::HeldOlder) {
        held = attempt.refusal;
        have_held = true;
      }
      // Tested after the attempt, so a round makes at least one. An older host seen at any time in
      // the round makes it a refusal, even if the last attempt found no host.
      if (o.now() >= deadline) {
        if (have_held) outcome = Attempt{Attempt::Kind::Refused, nullptr, held};
        break;
      }
      co_await o.sleep(kAttemptPause);
    }

    if (outcome.kind == Attempt::Kind::Accepted) {
      const bool reconnection = !first;
      first = false;
      quiet = false;
      replacing = false;
      // Given up only now that a host has accepted them; after a failed attempt the next hello
      // carries them again.
      reopen.clear();
      focus.reset();
      if (o.focus_taken) o.focus_taken();
      auto socket = outcome.socket;
      auto queue = std::make_shared<AsioFrameQueue>(io);
      asio::co_spawn(io, run_writer(queue, socket), asio::detached);
      ctx.link.attach(queue);
      prompt.emit_host_connection(ctx.shell, "connected");
      if (reconnection) ctx.shell.reload_all();
      for (;;) {
        auto read = co_await wire::read_frame(*socket);
        if (!read || !*read) break;
        if (auto* message = std::get_if<wire::UiMessage>(&**read)) {
          auto decoded = wire::host_msg_from_json(message->text());
          if (!decoded) {
            o.log(fmt::format("unreadable message: {}", decoded.error()));
            continue;
          }
          route_host_message(ctx, std::move(*decoded));
        } else {
          emit_desktop_data(ctx, std::get<wire::DataFrame>(**read));
        }
      }
      // Closed before the socket, so a push from another thread is turned away from here on and
      // the writer can end.
      queue->close();
      boost::system::error_code ec;
      socket->close(ec);
      const auto reason = ctx.link.fail_pending(kHostNotRunning);
      if (reason == "exit") {
        o.quit();
        co_return;
      }
      // After a handoff another host is expected to take over, so the wait is the one used for a
      // host just started.
      period = reason == "handoff" ? kStartedConnectPeriod : kLostConnectPeriod;
      continue;
    }

    if (outcome.kind == Attempt::Kind::Refused) {
      auto answer = refusal_message(outcome.refusal, first && o.relaunched_for_host);
      if (answer.kind == RefusalAnswer::Kind::Fatal) {
        o.fatal(answer.text);
        co_return;
      }
      if (answer.kind == RefusalAnswer::Kind::RelaunchForHost) {
        o.relaunch_for_host();
        co_return;
      }
      // quiet means a host was already started or waited for since the last link, so an older one
      // answering now is not replaced again.
      if (quiet) {
        o.fatal(kFatalOlderNotReplaced);
        co_return;
      }
      quiet = true;
      replacing = true;
      co_await prompt_wait("hostOlder");
      if (!co_await launch(true)) co_return;
      period = kStartedConnectPeriod;
      continue;
    }

    // No host answered.
    if (quiet) {
      o.fatal(kFatalDidNotStart);
      co_return;
    }
    auto owner = co_await run_blocking<std::optional<state::Owner>>(ctx.blocking, [&o] { return o.probe_owner(); });
    // With no owner the user is asked and a host started. An owner in this session without
    // legacy_ui gets one more round to answer, and no second process is started. For any other
    // owner a host is started without asking while no link has worked yet; after that the app
    // ends.
    if (!owner) {
      co_await prompt_wait("missing");
      if (!co_await launch(false)) co_return;
    } else if (owner->same_session && !owner->legacy_ui) {
      prompt.emit_host_connection(ctx.shell, "starting");
    } else if (first) {
      if (!co_await launch(false)) co_return;
    } else {
      o.fatal(kFatalOtherSession);
      co_return;
    }
    // Whichever branch was taken, the next round is the last chance: if no host answers in it, the
    // app ends with a fatal text.
    quiet = true;
    period = kStartedConnectPeriod;
  }
}

}  // namespace pellora::app
