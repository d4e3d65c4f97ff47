#pragma once
// One tick of each periodic sweep that keeps the derived state current: activity ("act-watch",
// every 250 ms), device viewports ("vp-watch", every 500 ms) and device presence ("presence", every
// 30 s). A tick takes "desktop state" once, does all its session work under it, releases it, and
// only then takes its cache lock or the keep-awake state and calls the broadcasters (the road hooks
// of the core), which take "desktop state" themselves.

#include <chrono>
#include <memory>

namespace pellora::host {

struct HostCore;

// A remote viewport not refreshed for this long is dropped.
inline constexpr auto kRemoteViewportLifetime = std::chrono::seconds(2);

// For every running session: a waiting launcher adopts the command that showed up under its shell;
// the process tree (read once per tick, and only when a running session has a shell pid) says
// whether a program runs and whether held marks may go; the activity is recomputed, with its
// taskbar and completion. Changes are broadcast after the lock is released, then the desktop state
// once when anything changed. Keep-awake learns whether sessions are busy and active.
void activity_sweep(HostCore& core);

// Drops the remote viewports that are 2 s old or older, hands their grids on, and broadcasts the
// grid changes; then the desktop state when the viewing map differs from the last one broadcast.
void viewport_sweep(HostCore& core);

// The devices present now; when they differ from the last set broadcast, the port bridges are
// reloaded (the host's bridge_reload slot) and the desktop state is broadcast.
void presence_sweep(HostCore& core);

}  // namespace pellora::host
