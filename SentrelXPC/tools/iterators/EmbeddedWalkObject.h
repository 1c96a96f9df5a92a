#pragma once
// The iterator programs' object file as the build compiled it, carried inside the lister so
// that nothing outside it can change what is loaded into the kernel.

#include <cstddef>

extern "C" {
extern const unsigned char sentrel_walk_object[];
extern const unsigned char sentrel_walk_object_end[];
}

namespace sentrel::signals {

inline std::size_t walkObjectSize() {
    return static_cast<std::size_t>(sentrel_walk_object_end - sentrel_walk_object);
}

}  // namespace sentrel::signals
