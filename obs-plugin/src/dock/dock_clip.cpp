// The clip flow's entry points. Asking OBS for the replay and processing it
// come with the clip-flow work.
#include "dock/kestrune_dock.hpp"

void KestruneDock::clipThat() {
    // Clipping is not built yet.
}

void KestruneDock::updateClipButton() {
    // The button's state does not follow the Replay Buffer yet.
}

void KestruneDock::onReplaySaved() {
    // Saved replays are not processed yet.
}

void KestruneDock::onReplayBufferStarted() {
    // Replay Buffer events are not reported yet.
}

void KestruneDock::onReplayBufferStopped() {
    // Replay Buffer events are not reported yet.
}
