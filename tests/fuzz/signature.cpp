// The signature check on whatever a user might leave as a bundle's signature file: the input
// is the signature, over fixed executable bytes, against the build's anchor.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "Platform/SignatureCheck.h"
#include "Platform/UniqueFd.h"
#include "Shared/BuildSettings.h"

namespace {

platform::UniqueFd memoryFile(const void* data, std::size_t size) {
    platform::UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC));
    if (fd && size > 0 && ::write(fd.get(), data, size) != static_cast<ssize_t>(size)) fd.reset();
    if (fd) ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace security = platform::security;
    static const bool ready = security::initializeWithoutConfiguration();
    static const platform::UniqueFd anchor = security::openAnchorFile(SENTREL_FUZZ_ANCHOR);
    static const char kExecutable[] = "#!/bin/true\n";
    if (!ready || !anchor) __builtin_trap();
    const platform::UniqueFd executable = memoryFile(kExecutable, sizeof kExecutable - 1);
    const platform::UniqueFd signature = memoryFile(data, size);
    if (!executable || !signature) return 0;
    const auto status = security::validateFile(
        executable.get(), signature.get(),
        security::requirementText(sentrel::settings::kSignerName), anchor.get());
    // Nobody here holds the anchor's key.
    if (status == security::Status::Valid) __builtin_trap();
    return 0;
}
