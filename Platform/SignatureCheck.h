#pragma once
// The signature check itself, with the signature library (OpenSSL). Only the signature-check
// helper program, the signing tests and the benchmarks link it (library
// sentrel_platform_crypto); the service runs the helper instead.

#include <filesystem>
#include <string>

#include "Platform/Security.h"

namespace platform::security {

// Sets the signature library up without reading the system's configuration file or loading its
// message texts: the check takes no settings from outside. Called once, before the first
// check; without it the library sets itself up in full.
bool initializeWithoutConfiguration();

// Checks the executable's bytes against the signature and the requirement. The descriptors
// are the caller's, opened as openSignatureFile and openAnchorFile do.
Status validateFile(int executableFd, int signatureFd, const std::string& requirement,
                    int anchorFd);
// The same for files named by path.
Status validateFile(const std::filesystem::path& executable, const std::string& requirement,
                    const std::filesystem::path& anchorFile);

}  // namespace platform::security
