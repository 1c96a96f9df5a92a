#pragma once
// Code signatures: a detached CMS signature over an executable's bytes, kept in its bundle at
// Contents/_CodeSignature/<executable>.p7s, checked against a requirement of the form
//
//     anchor trusted and certificate leaf [subject.CN] = "<signer>"
//
// "anchor trusted": the signer's chain ends at a certificate of the anchor file (PEM).
// "certificate leaf [subject.CN]": the signing certificate's common name, compared whole.
//
// This part needs no signature library: it vets the running peer and opens the files. The
// signature itself is checked by the signature-check helper program (Platform/SignatureCheck.h),
// so the set-user-id service never parses a signature a user may have written, and never
// loads the library that does.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/AuditToken.h"
#include "Platform/UniqueFd.h"

namespace platform::security {

// Also the signature-check helper's exit status, hence the fixed values.
enum class Status {
    Valid = 0,
    BadRequirement = 1,     // the requirement text is not of the form above
    AnchorUnavailable = 2,  // the anchor file is missing, unreadable, or writable by others
    ProcessGone = 3,        // the peer exited, or its image cannot be read
    UnsafeMapping = 4,      // a file-backed executable mapping that is not root-owned, or is
                            // writable by group or others (also the executable itself)
    NoSignature = 5,        // no signature file where the bundle keeps it
    BadSignature = 6,       // the signature does not match the bytes, or is no file
    UntrustedChain = 7,     // the signer's chain does not end at the anchor
    WrongSigner = 8,        // the leaf's common name is another
    CheckFailed = 9,        // the signature-check helper could not run, or did not end in time
};

const char* statusText(Status status);

// The requirement for a signer, built from the format above.
std::string requirementText(const std::string& signerCommonName);
// The signer's common name of a requirement text; nullopt when the text has another form.
std::optional<std::string> parseRequirement(const std::string& text);

// Where the signature of an executable is kept; nullopt when it sits in no bundle's
// Contents/MacOS.
std::optional<std::filesystem::path> signaturePath(const std::filesystem::path& executable);

// Opens a signature file for reading: NoSignature when there is none, BadSignature when it is
// no regular file (a pipe there would otherwise hold the reader up for good).
Status openSignatureFile(const std::filesystem::path& path, UniqueFd& fd);
// Opens the anchor file, never through a link; an empty descriptor when it is missing or not
// root's (or the caller's) alone to write.
UniqueFd openAnchorFile(const std::filesystem::path& path);

// The signature-check helper: its program name in the agent bundle's Contents/Helpers, and the
// descriptors it is handed (the executable, its signature, the anchor file). Its only argument
// is the requirement; its exit status, the Status.
inline constexpr const char* kSignatureCheckerName = "sentrel-signcheck";
inline constexpr int kCheckedExecutableFd = 3;
inline constexpr int kCheckedSignatureFd = 4;
inline constexpr int kCheckedAnchorFd = 5;

// How long the service waits for the signature-check helper before it refuses the peer.
inline constexpr std::chrono::milliseconds kSignatureCheckLimit{10000};

// Runs the signature-check helper `checker` on the three open files.
Status checkSignatureWithHelper(const std::filesystem::path& checker,
                                const std::string& requirement, int executableFd, int signatureFd,
                                int anchorFd,
                                std::chrono::milliseconds limit = kSignatureCheckLimit);

// Checks the running peer: its image read through /proc/<pid>/exe while the token's pidfd
// shows it is still the same process, and its executable mappings; the signature is checked
// by the helper program `checker`, handed the image, the signature and the anchor as open
// descriptors.
Status validateProcess(const AuditToken& token, const std::string& requirement,
                       const std::filesystem::path& anchorFile,
                       const std::filesystem::path& checker,
                       std::chrono::milliseconds limit = kSignatureCheckLimit);

// Only the mappings check, for the process the token names.
Status checkExecutableMappings(const AuditToken& token);

}  // namespace platform::security
