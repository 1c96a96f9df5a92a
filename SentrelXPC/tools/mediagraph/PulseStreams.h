#pragma once
// The record streams of a PulseAudio server (XDG_RUNTIME_DIR/pulse/native), where no PipeWire
// server runs.

#include <chrono>
#include <optional>
#include <string>

#include "Platform/linux/MediaGraphReport.h"

namespace sentrel::mediagraph {

// nullopt with error set when no server answers within the limit. Never starts a server.
std::optional<platform::media::GraphReport> askPulseAudio(std::chrono::milliseconds limit,
                                                          std::string& error);

}  // namespace sentrel::mediagraph
