// The texts the engine shows the user (through its notification sink) and
// the failure texts that end up in "Couldn't save the clip: %1".
#pragma once

#include <string>
#include <string_view>

namespace kestrune::engine::notices {

inline constexpr std::string_view busy = "Still saving the previous clip";
inline constexpr std::string_view no_app = "Start OBS or Meld Studio first";
inline constexpr std::string_view no_app_restart = " (restart OBS once so Kestrune can connect)";
inline constexpr std::string_view not_linked =
    "Sign in to Kestrune first (tray menu \u2192 Sign in)";
inline constexpr std::string_view save_failed = "Couldn't save the clip: %1";
inline constexpr std::string_view saved = "Clip saved (%1s). Making your Short\u2026";
// The application had less than the clip length buffered; %1 is what it had.
inline constexpr std::string_view saved_shorter =
    "Clip saved (%1s, all that was buffered). Making your Short\u2026";
inline constexpr std::string_view ready = "Your Short is ready: %1";
inline constexpr std::string_view offline =
    "Offline: clip kept locally and will upload automatically";
inline constexpr std::string_view kept = "Clip kept locally (%1)";
// Made while OBS streams, under "Upload after the stream".
inline constexpr std::string_view kept_for_later = "Clip kept; it uploads when your stream ends";
// %1: the cap, e.g. "3 Mbit/s".
inline constexpr std::string_view uploading_gently = "Uploading gently while you're live (%1)";
inline constexpr std::string_view stream_ended = "Stream ended: uploading the clips kept during it";
// The service no longer accepts the device's link: the job waits for a new one.
inline constexpr std::string_view kept_until_linked =
    "Clip kept locally: it uploads once you sign in again";

inline constexpr std::string_view replay_buffer_was_off =
    "Replay Buffer was off; it's on now, press the hotkey again in a few seconds";
// OBS 29 builds its Replay Buffer output only at start-up: after the profile
// switched it on, starting it fails (604) until OBS has been restarted once.
inline constexpr std::string_view replay_buffer_needs_restart =
    "the Replay Buffer is set up now, but OBS must be restarted once before it can start; "
    "restart OBS, then press the hotkey again";
inline constexpr std::string_view no_saved_replay = "OBS didn't report a saved replay";
// OBS quit after the save was asked for, and no finished replay file appeared.
inline constexpr std::string_view obs_closed_while_saving =
    "OBS closed before it finished saving the replay";
// OBS ended the websocket connection in the middle of a clip (it is quitting).
inline constexpr std::string_view obs_closed_connection = "OBS closed its connection";
// OBS's port closed between finding OBS and connecting to it.
inline constexpr std::string_view obs_went_away =
    "OBS stopped answering before Kestrune could connect; start OBS and press the hotkey again";
inline constexpr std::string_view meld_folder_unset =
    "Set Meld's clip folder in Kestrune Settings first";
inline constexpr std::string_view no_new_meld_clip = "no new clip appeared in ";

// `text` with "%1" replaced by `value`.
std::string fill(std::string_view text, std::string_view value);

} // namespace kestrune::engine::notices
