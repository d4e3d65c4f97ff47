/*
 * Decides whether this process may own the control socket, and carries that decision out.
 * ownership_decide is a pure rule table over the start kind, the socket's state, the elapsed time
 * and what was already tried. ownership_claim_loop tries to create the socket, feeds the result to
 * the rules, acts on the answer and goes round again until the claim is settled. Its clock, its
 * pauses and its dealings with the holder go through ClaimSteps, while ClaimMemory keeps it from
 * repeating a step against the same holder.
 */
#include "host/lifecycle/host_ownership.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/process_flags.h"
#include "common/process_identity.h"

namespace pellora::state {

std::string_view start_kind_name(StartKind kind) {
  switch (kind) {
    case StartKind::Interactive: return "Interactive";
    case StartKind::SessionZero: return "SessionZero";
    case StartKind::ComEmbedding: return "ComEmbedding";
  }
  return "Interactive";
}

StartKind start_kind_from_args(const std::vector<std::string>& args) {
  const auto embedding = [](const std::string& a) { return is_embedding_arg(a); };
  // One matching argument at any position is enough, whatever the others are.
  if (std::any_of(args.begin(), args.end(), embedding)) return StartKind::ComEmbedding;
  return StartKind::Interactive;
}

std::string owner_text(const Owner& owner) {
  return fmt::format("Owner {{ pid: {}, same_session: {}, legacy_ui: {} }}", owner.pid,
                     owner.same_session, owner.legacy_ui);
}

std::string claim_state_text(const ClaimState& state) {
  if (state.claimed) return "Claimed";
  if (!state.owner) return "Held(None)";
  return fmt::format("Held(Some({}))", owner_text(*state.owner));
}

std::string decision_text(const OwnershipDecision& decision) {
  using K = OwnershipDecision::Kind;
  switch (decision.kind) {
    case K::Own: return "Own";
    case K::Retry: return "Retry";
    case K::AskToLeave: return fmt::format("AskToLeave {{ pid: {} }}", decision.pid);
    case K::Terminate: return fmt::format("Terminate {{ pid: {} }}", decision.pid);
    case K::GiveUp: return "GiveUp";
    case K::RunUnowned: return "RunUnowned";
  }
  return "Retry";
}

OwnershipDecision ownership_decide(StartKind kind, const ClaimState& state,
                                   std::uint64_t elapsed_secs, const ClaimMemory& memory) {
  using K = OwnershipDecision::Kind;
  if (state.claimed) return {K::Own, 0};
  switch (kind) {
    case StartKind::ComEmbedding:
      return {K::RunUnowned, 0};
    case StartKind::SessionZero:
      // With a limit of 30, a pass at 29 s still retries and a pass at 30 s gives up.
      return {elapsed_secs < kSessionZeroGiveUpSecs ? K::Retry : K::GiveUp, 0};
    case StartKind::Interactive:
      break;
  }
  const auto& owner = state.owner;
  // A current host in the same login session is left alone. This stands before the time limit, so
  // such a start gives up on the pass that learns it, however long it has been trying.
  if (owner && owner->same_session && !owner->legacy_ui) return {K::GiveUp, 0};
  // The comparison is strict: 44 whole seconds still goes on, 45 runs unowned. It stands before
  // the steps against the holder, so past the limit nobody is asked to leave or ended.
  if (elapsed_secs > kInteractiveRunUnownedSecs) return {K::RunUnowned, 0};
  // A holder that did not answer the probe has no known pid, so there is nobody to ask or end;
  // waiting is what remains.
  if (!owner) return {K::Retry, 0};
  // The memory is compared by pid, so each new holder is asked before it is ended. If pid 12 was
  // asked and ended and pid 40 then holds the socket, the answer is AskToLeave for 40.
  if (!memory.asked_pid || *memory.asked_pid != owner->pid) return {K::AskToLeave, owner->pid};
  if (!memory.terminated_pid || *memory.terminated_pid != owner->pid) {
    return {K::Terminate, owner->pid};
  }
  // This holder was both asked and ended, so the loop just waits for the socket to come free,
  // until the time limit above.
  return {K::Retry, 0};
}

ClaimResult ownership_claim_loop(StartKind kind, std::string_view pipe_name,
                                 const ClaimSteps& steps) {
  using K = OwnershipDecision::Kind;
  const auto first = steps.now();
  ClaimMemory memory;
  bool held_logged = false;
  for (;;) {
    std::string error;
    const CreateOutcome created = steps.create(error);
    const auto elapsed = steps.now() - first;
    // Clamped at zero because a negative count would turn into a huge unsigned value and pass
    // every time limit.
    const auto elapsed_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    if (created == CreateOutcome::Claimed) {
      steps.log(fmt::format("pid {} owns the host after {}ms", ::getpid(), elapsed_ms));
      return {ClaimResult::Kind::Own, elapsed_ms};
    }
    std::string reason;
    OwnershipDecision decision;
    ClaimState state;
    // Failed means the socket could not be created for a reason other than a holder, so it is not
    // retried: a SessionZero start exits and the other kinds run without the socket.
    if (created == CreateOutcome::Failed) {
      steps.log(fmt::format("could not create {}: {}", pipe_name, error));
      if (kind == StartKind::SessionZero) {
        steps.log("headless start: exiting");
        return {ClaimResult::Kind::GiveUp, 0};
      }
      decision = {K::RunUnowned, 0};
      reason = error;
    } else {
      // The rules for the other kinds do not look at the owner, so they skip the conversation with
      // the holder.
      if (kind == StartKind::Interactive) state.owner = steps.probe();
      // The division drops the fraction: 44,999 ms counts as 44 s and is still within the
      // interactive limit.
      decision = ownership_decide(kind, state, elapsed_ms / 1000, memory);
      // Logged for the first held pass alone; otherwise the quarter-second retries would fill the
      // log.
      if (!held_logged) {
        held_logged = true;
        steps.log(fmt::format("{} is held ({}); {} start: {}", pipe_name, claim_state_text(state),
                              start_kind_name(kind), decision_text(decision)));
      }
    }
    switch (decision.kind) {
      case K::Own:  // only a claim gives Own, and a claim returned above
      case K::Retry:
        // Retry is the one path that pauses here. After asking or ending the holder the loop tries
        // the socket again at once, since those steps do their own waiting.
        steps.sleep(kClaimRetryPause);
        continue;
      case K::AskToLeave: {
        auto asked = steps.ask_to_leave(decision.pid);
        if (!asked) {
          steps.log(
              fmt::format("owner pid {} did not take the takeover: {}", decision.pid, asked.error()));
        }
        (void)steps.wait_exit(*state.owner, kOwnerExitWait);
        // Recorded even when the request failed or the wait ran out. If the same holder is still
        // there on the next pass, the rules move on to Terminate, provided the time limit has not
        // passed.
        memory.asked_pid = decision.pid;
        continue;
      }
      case K::Terminate:
        steps.log(fmt::format("owner pid {} did not exit; ending it", decision.pid));
        steps.terminate(*state.owner);
        memory.terminated_pid = decision.pid;
        continue;
      case K::GiveUp:
        steps.log("another instance owns the host; this start leaves it be");
        steps.log("headless start: exiting");
        return {ClaimResult::Kind::GiveUp, 0};
      case K::RunUnowned: {
        // The reason is already set when creation failed; the other ways to get here are an
        // embedding start or a holder that outlasted the time limit.
        if (reason.empty()) {
          reason = kind == StartKind::ComEmbedding ? "a COM -Embedding start leaves the owner be"
                                                   : "the owner would not let go";
        }
        steps.log(fmt::format("{}; running without {}", reason, pipe_name));
        steps.log(fmt::format(
            "RUNNING WITHOUT THE CONTROL PIPE ({}): the command line cannot reach this instance, no "
            "later start can take over from it, and another instance may be serving the phones as "
            "well",
            reason));
        return {ClaimResult::Kind::RunUnowned, 0};
      }
    }
  }
}

std::vector<std::string> host_restart_args() {
  std::vector<std::string> args{"--replace"};
  for (auto& a : headless_args()) args.push_back(std::move(a));
  return args;
}

}  // namespace pellora::state
