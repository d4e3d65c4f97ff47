#pragma once
// The desktop's bell sound: the sound theme's "bell" event played through libcanberra. Only where a
// display is set (WAYLAND_DISPLAY or DISPLAY); with no display, or no sound service, nothing plays
// and nothing is reported. Blocks while the sound server is reached: call it off the output path.

namespace pellora::platform {

// Whether the environment names a display (WAYLAND_DISPLAY or DISPLAY set and non-empty).
bool bell_display_present();

// Plays the "bell" event once; returns whether a sound was handed to the sound service.
bool bell_play_system_sound();

}  // namespace pellora::platform
