// The sound sources a recording's "audio" option can name, as the sound
// server (PulseAudio, or PipeWire's PulseAudio service) lists them. The
// library loads libpulse for this only when asked, so that a probe costs no
// more than the sound server's answer and a host without sound loads nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrix {

struct SoundSource {
  std::string name;         // what "audio" takes: "alsa_input...", "....monitor"
  std::string description;  // the server's human name for it
  bool monitor = false;     // it plays back what a sink plays
};

// How long the server has to answer the listing.
constexpr int64_t kSourceListTimeoutMs = 1000;

// The server's sources into `out`, in its order. False (and `out` empty) when
// no server answered within `timeout_ms`, libpulse is not installed, or the
// server refused the listing. Never spawns a server.
bool list_sound_sources(std::vector<SoundSource>* out, int64_t timeout_ms = kSourceListTimeoutMs);

}  // namespace kavrix
