// The most recently accepted client; the process queries leave it out of their candidates.
#include "SentrelXPC/EnumeratorInterface.h"

namespace sentrel {
std::atomic<pid_t> clientPID{0};
}
