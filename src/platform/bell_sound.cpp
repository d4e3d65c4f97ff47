/*
 * Plays the bell through one libcanberra context shared by the process. A call first checks for a
 * display, then takes the holder's mutex and, the first time, creates the context. A failed
 * creation is remembered through the tried flag, so later calls return false without another
 * attempt.
 */
#include "platform/bell_sound.h"

#include <canberra.h>

#include <cstdlib>
#include <mutex>

namespace pellora::platform {

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// One context for the process, made on first use; none when libcanberra cannot make one.
struct BellContext {
  std::mutex mutex;
  ca_context* context = nullptr;
  bool tried = false;
};

BellContext& bell_context() {
  static BellContext holder;
  return holder;
}

}  // namespace

bool bell_display_present() { return set("WAYLAND_DISPLAY") || set("DISPLAY"); }

bool bell_play_system_sound() {
  if (!bell_display_present()) return false;
  auto& holder = bell_context();
  // Held through the play as well, so bells from several threads go to the context one at a time.
  std::lock_guard lock(holder.mutex);
  if (!holder.tried) {
    holder.tried = true;
    if (ca_context_create(&holder.context) != CA_SUCCESS) {
      holder.context = nullptr;
    } else {
      ca_context_change_props(holder.context, CA_PROP_APPLICATION_NAME, "Pellora",
                              CA_PROP_APPLICATION_ID, "com.pellora.desktop", nullptr);
    }
  }
  if (holder.context == nullptr) return false;
  return ca_context_play(holder.context, 0, CA_PROP_EVENT_ID, "bell", CA_PROP_EVENT_DESCRIPTION,
                         "Terminal bell", nullptr) == CA_SUCCESS;
}

}  // namespace pellora::platform
