#pragma once
// The capture streams of the PipeWire server this process can reach (XDG_RUNTIME_DIR).

#include <chrono>
#include <optional>
#include <string>

#include "Platform/linux/MediaGraphReport.h"

namespace sentrel::mediagraph {

// nullopt with error set when no server answers within the limit.
std::optional<platform::media::GraphReport> askPipeWire(std::chrono::milliseconds limit,
                                                        std::string& error);

}  // namespace sentrel::mediagraph
