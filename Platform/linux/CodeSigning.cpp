// Detached CMS signatures over executables, verified with OpenSSL against a trusted anchor,
// and the mapping check that keeps preloaded libraries out.

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Security.h"
#include "Platform/UniqueFd.h"

namespace platform::security {

namespace {

constexpr const char* kRequirementPrefix = "anchor trusted and certificate leaf [subject.CN] = \"";
constexpr std::size_t kMaxSignatureBytes = 1024 * 1024;
constexpr int kContentBufferBytes = 64 * 1024;
constexpr std::size_t kMaxMapsBytes = 8 * 1024 * 1024;

using Fd = platform::UniqueFd;

template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

void freeCertStack(STACK_OF(X509) * s) {
    sk_X509_free(s);
}

bool safeOwnerAndMode(const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Executable mappings must come from files root owns and only root can write.
bool safeMappedFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

StorePtr loadAnchors(const std::filesystem::path& anchorFile) {
    Fd fd(::open(anchorFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !safeOwnerAndMode(st)) return nullptr;
    auto pem = readWhole(fd.get(), kMaxSignatureBytes);
    if (!pem) return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    StorePtr store(X509_STORE_new());
    if (!bio || !store) return nullptr;
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store.get(), cert);
        X509_free(cert);
        ++count;
    }
    ERR_clear_error();
    if (count == 0) return nullptr;
    // Any purpose: what the requirement asks is the chain and the name.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

std::optional<std::string> commonName(X509* cert) {
    X509_NAME* name = X509_get_subject_name(cert);
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0 || X509_NAME_get_index_by_NID(name, NID_commonName, index) >= 0) {
        return std::nullopt;  // none, or more than one
    }
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return std::nullopt;
    std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    if (cn.find('\0') != std::string::npos) return std::nullopt;
    return cn;
}

bool verifyCms(CMS_ContentInfo* cms, X509_STORE* store, int fd, unsigned flags) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    // The verifier reads 4 KiB at a time; a larger buffer spares the system calls (beyond
    // 64 KiB it is no faster, and it would stay in the service's heap).
    BioPtr file(BIO_new_fd(fd, BIO_NOCLOSE));
    BIO* buffer = file ? BIO_new(BIO_f_buffer()) : nullptr;
    if (!buffer || BIO_set_read_buffer_size(buffer, kContentBufferBytes) != 1) {
        BIO_free(buffer);
        return false;
    }
    BioPtr content(BIO_push(buffer, file.release()));
    bool ok = CMS_verify(cms, nullptr, store, content.get(), nullptr, flags) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

bool initializeWithoutConfiguration() {
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                               nullptr) == 1;
}

const char* statusText(Status status) {
    switch (status) {
        case Status::Valid:
            return "valid";
        case Status::BadRequirement:
            return "bad requirement";
        case Status::AnchorUnavailable:
            return "anchor unavailable";
        case Status::ProcessGone:
            return "process gone";
        case Status::UnsafeMapping:
            return "unsafe executable mapping";
        case Status::NoSignature:
            return "no signature";
        case Status::BadSignature:
            return "bad signature";
        case Status::UntrustedChain:
            return "untrusted chain";
        case Status::WrongSigner:
            return "wrong signer";
    }
    return "unknown";
}

std::string requirementText(const std::string& signerCommonName) {
    return std::string(kRequirementPrefix) + signerCommonName + "\"";
}

std::optional<std::string> parseRequirement(const std::string& text) {
    const std::string prefix = kRequirementPrefix;
    if (text.size() < prefix.size() + 1 || text.compare(0, prefix.size(), prefix) != 0 ||
        text.back() != '"') {
        return std::nullopt;
    }
    std::string name = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    if (name.empty() || name.find('"') != std::string::npos) return std::nullopt;
    return name;
}

std::optional<std::filesystem::path> signaturePath(const std::filesystem::path& executable) {
    const auto macos = executable.parent_path();
    const auto contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    auto name = executable.filename().string();
    return contents / "_CodeSignature" / (name + ".p7s");
}

Status validateFile(int executableFd, const std::filesystem::path& signatureFile,
                    const std::string& requirement, const std::filesystem::path& anchorFile) {
    auto signer = parseRequirement(requirement);
    if (!signer) return Status::BadRequirement;
    StorePtr store = loadAnchors(anchorFile);
    if (!store) return Status::AnchorUnavailable;

    Fd sigFd(::open(signatureFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (sigFd.get() < 0) return Status::NoSignature;
    auto der = readWhole(sigFd.get(), kMaxSignatureBytes);
    if (!der || der->empty()) return Status::BadSignature;
    BioPtr derBio(BIO_new_mem_buf(der->data(), static_cast<int>(der->size())));
    CmsPtr cms(derBio ? d2i_CMS_bio(derBio.get(), nullptr) : nullptr);
    ERR_clear_error();
    if (!cms || !CMS_is_detached(cms.get())) return Status::BadSignature;

    // One pass over the bytes when all is well. On a failure the bytes alone are checked
    // again, so a tampered file reads as such whoever signed it.
    const unsigned flags = CMS_BINARY | CMS_DETACHED;
    if (!verifyCms(cms.get(), store.get(), executableFd, flags)) {
        return verifyCms(cms.get(), store.get(), executableFd, flags | CMS_NO_SIGNER_CERT_VERIFY)
                   ? Status::UntrustedChain
                   : Status::BadSignature;
    }

    std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertStack>> signers(
        CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1) return Status::WrongSigner;
    auto cn = commonName(sk_X509_value(signers.get(), 0));
    if (!cn || *cn != *signer) return Status::WrongSigner;
    return Status::Valid;
}

Status validateFile(const std::filesystem::path& executable, const std::string& requirement,
                    const std::filesystem::path& anchorFile) {
    auto sig = signaturePath(executable);
    if (!sig) return Status::NoSignature;
    Fd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Status::ProcessGone;
    return validateFile(fd.get(), *sig, requirement, anchorFile);
}

namespace {

Status checkMappings(int procDir) {
    Fd maps(::openat(procDir, "maps", O_RDONLY | O_CLOEXEC));
    if (maps.get() < 0) return Status::ProcessGone;
    auto text = readWhole(maps.get(), kMaxMapsBytes);
    if (!text) return Status::ProcessGone;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // start-end perms offset dev inode [path]
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode;
        fields >> range >> perms >> offset >> dev >> inode;
        if (perms.size() < 3 || perms[2] != 'x') continue;
        std::string path;
        std::getline(fields >> std::ws, path);
        // Anonymous code, the vdso and memory files are not backed by a file on disk.
        if (path.empty() || path[0] != '/' || path.rfind("/memfd:", 0) == 0) continue;
        struct stat st {};
        // map_files names the mapped file itself, whatever happened to its path since.
        const std::string mapFile = "map_files/" + range;
        if (::fstatat(procDir, mapFile.c_str(), &st, 0) != 0) {
            if (errno == ENOENT || errno == ESRCH) return Status::ProcessGone;
            if (::stat(path.c_str(), &st) != 0) return Status::UnsafeMapping;
        }
        if (!safeMappedFile(st)) return Status::UnsafeMapping;
    }
    return Status::Valid;
}

}  // namespace

Status checkExecutableMappings(const AuditToken& token) {
    if (!token.isAlive()) return Status::ProcessGone;
    const std::string procPath = "/proc/" + std::to_string(token.pid);
    Fd dir(::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || !token.isAlive()) return Status::ProcessGone;
    Status s = checkMappings(dir.get());
    return token.isAlive() ? s : Status::ProcessGone;
}

Status validateProcess(const AuditToken& token, const std::string& requirement,
                       const std::filesystem::path& anchorFile) {
    if (!parseRequirement(requirement)) return Status::BadRequirement;
    if (!token.isAlive()) return Status::ProcessGone;
    const std::string procPath = "/proc/" + std::to_string(token.pid);
    // This folder stays bound to the process it was opened for; the pidfd check after the
    // open shows that process is the peer.
    Fd dir(::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || !token.isAlive()) return Status::ProcessGone;

    Status mappings = checkMappings(dir.get());
    if (mappings != Status::Valid) return mappings;

    Fd exe(::openat(dir.get(), "exe", O_RDONLY | O_CLOEXEC));
    char link[4096];
    ssize_t n = ::readlinkat(dir.get(), "exe", link, sizeof link - 1);
    if (exe.get() < 0 || n <= 0) return Status::ProcessGone;
    const std::string exePath(link, static_cast<std::size_t>(n));
    struct stat st {};
    if (::fstat(exe.get(), &st) != 0) return Status::ProcessGone;
    if (!safeMappedFile(st)) return Status::UnsafeMapping;
    if (!token.isAlive()) return Status::ProcessGone;

    auto sig = signaturePath(exePath);
    if (!sig) return Status::NoSignature;
    return validateFile(exe.get(), *sig, requirement, anchorFile);
}

}  // namespace platform::security
