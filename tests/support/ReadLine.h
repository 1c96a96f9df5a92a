#pragma once
// One line from a pipe, such as the display number a display server reports when it is ready.

#include <chrono>
#include <optional>
#include <string>

namespace sentrel::test {

// The line without its newline; nullopt when the pipe ends or the time runs out first. Reading
// up to the newline matters: a writer may fail when its last bytes find the pipe closed.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout);

}  // namespace sentrel::test
