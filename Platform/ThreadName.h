#pragma once
// Names the calling thread as ps, a debugger and the tests see it.

#include <pthread.h>

namespace platform {

// At most 15 characters are kept.
inline void nameThisThread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace platform
