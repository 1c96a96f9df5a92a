#pragma once
// Code signatures: a detached CMS signature over an executable's bytes, kept in its bundle at
// Contents/_CodeSignature/<executable>.p7s, checked against a requirement of the form
//
//     anchor trusted and certificate leaf [subject.CN] = "<signer>"
//
// "anchor trusted": the signer's chain ends at a certificate of the anchor file (PEM).
// "certificate leaf [subject.CN]": the signing certificate's common name, compared whole.

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/AuditToken.h"

namespace platform::security {

enum class Status {
    Valid,
    BadRequirement,     // the requirement text is not of the form above
    AnchorUnavailable,  // the anchor file is missing, unreadable, or writable by others
    ProcessGone,        // the peer exited, or its image cannot be read
    UnsafeMapping,      // a file-backed executable mapping that is not root-owned, or is
                        // writable by group or others (also the executable itself)
    NoSignature,        // no signature file where the bundle keeps it
    BadSignature,       // the signature does not match the bytes
    UntrustedChain,     // the signer's chain does not end at the anchor
    WrongSigner,        // the leaf's common name is another
};

const char* statusText(Status status);

// Sets the signature library up without reading the system's configuration file or loading its
// message texts: the set-user-id service takes no settings from outside, and stays small.
// Called once, before the first check; without it the library sets itself up in full.
bool initializeWithoutConfiguration();

// The requirement for a signer, built from the format above.
std::string requirementText(const std::string& signerCommonName);
// The signer's common name of a requirement text; nullopt when the text has another form.
std::optional<std::string> parseRequirement(const std::string& text);

// Where the signature of an executable is kept; nullopt when it sits in no bundle's
// Contents/MacOS.
std::optional<std::filesystem::path> signaturePath(const std::filesystem::path& executable);

// Checks an executable file (opened by the caller) against the requirement.
Status validateFile(int executableFd, const std::filesystem::path& signatureFile,
                    const std::string& requirement, const std::filesystem::path& anchorFile);
Status validateFile(const std::filesystem::path& executable, const std::string& requirement,
                    const std::filesystem::path& anchorFile);

// Checks the running peer: its image read through /proc/<pid>/exe while the token's pidfd
// shows it is still the same process, and its executable mappings.
Status validateProcess(const AuditToken& token, const std::string& requirement,
                       const std::filesystem::path& anchorFile);

// Only the mappings check, for the process the token names.
Status checkExecutableMappings(const AuditToken& token);

}  // namespace platform::security
