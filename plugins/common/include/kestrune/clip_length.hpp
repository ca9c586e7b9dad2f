// The lengths a clip may have, in seconds: the dock offers them, the helper
// holds a request to them and its help text names them. Header only, so the
// OBS module reads the same numbers without linking the service client.
#pragma once

namespace kestrune {

inline constexpr int MIN_CLIP_SECONDS = 10;
// Also how much the dock asks OBS's Replay Buffer to keep.
inline constexpr int MAX_CLIP_SECONDS = 120;

} // namespace kestrune
