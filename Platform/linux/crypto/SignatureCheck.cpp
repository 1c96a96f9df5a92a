// Detached CMS signatures over executables, verified with OpenSSL against a trusted anchor.

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <memory>

#include "Platform/FileIO.h"
#include "Platform/SignatureCheck.h"
#include "Platform/UniqueFd.h"

namespace platform::security {

namespace {

constexpr std::size_t kMaxSignatureBytes = 1024 * 1024;
constexpr std::size_t kMaxAnchorBytes = 1024 * 1024;
constexpr int kContentBufferBytes = 64 * 1024;

using Fd = platform::UniqueFd;

// The freeing function is part of the type, so these pointers carry no extra state.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

// Frees the stack alone. The certificates in it belong to the CMS structure, and freeing them here
// would release them twice.
void freeCertStack(STACK_OF(X509) * s) {
    sk_X509_free(s);
}

// Every certificate in the PEM data becomes a trust anchor. The descriptor is rewound first, so
// its earlier position does not matter.
StorePtr loadAnchors(int anchorFd) {
    if (::lseek(anchorFd, 0, SEEK_SET) != 0) return nullptr;
    auto pem = readWhole(anchorFd, kMaxAnchorBytes);
    if (!pem) return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    StorePtr store(X509_STORE_new());
    if (!bio || !store) return nullptr;
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store.get(), cert);
        // The store holds its own reference; this drops ours.
        X509_free(cert);
        ++count;
    }
    // The loop ends on a failed read, even at the plain end of the data, and that leaves an error
    // in OpenSSL's queue.
    ERR_clear_error();
    if (count == 0) return nullptr;
    // Any purpose: what the requirement asks is the chain and the name.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

// Gives a name only when the subject has exactly one common name, so there is no choice about
// which one is compared.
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
    // A name with an embedded NUL would read shorter to code that stops at the NUL.
    if (cn.find('\0') != std::string::npos) return std::nullopt;
    return cn;
}

// Rewinds on each call, because validateFile() may run it twice on one descriptor and the first
// pass leaves the position further on.
bool verifyCms(CMS_ContentInfo* cms, X509_STORE* store, int fd, unsigned flags) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    // The verifier reads 4 KiB at a time; a larger buffer spares the system calls (beyond
    // 64 KiB it is no faster, and it would stay in the service's heap).
    BioPtr file(BIO_new_fd(fd, BIO_NOCLOSE));
    // Until BIO_push() this raw pointer has no owner, hence the explicit free on failure.
    // Afterwards the content pointer owns the whole chain, while BIO_NOCLOSE leaves the descriptor
    // to the caller.
    BIO* buffer = file ? BIO_new(BIO_f_buffer()) : nullptr;
    if (!buffer || BIO_set_read_buffer_size(buffer, kContentBufferBytes) != 1) {
        BIO_free(buffer);
        return false;
    }
    BioPtr content(BIO_push(buffer, file.release()));
    // With no output BIO the content is only digested, not copied anywhere.
    bool ok = CMS_verify(cms, nullptr, store, content.get(), nullptr, flags) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

// OpenSSL initialises itself on first use, so this has to run before any other call into it to
// keep the configuration file from being loaded.
bool initializeWithoutConfiguration() {
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                               nullptr) == 1;
}

// The order of the checks decides which status is reported when several things are wrong. The
// descriptors stay the caller's.
Status validateFile(int executableFd, int signatureFd, const std::string& requirement,
                    int anchorFd) {
    auto signer = parseRequirement(requirement);
    if (!signer) return Status::BadRequirement;
    StorePtr store = loadAnchors(anchorFd);
    if (!store) return Status::AnchorUnavailable;

    auto der = readWhole(signatureFd, kMaxSignatureBytes);
    if (!der || der->empty()) return Status::BadSignature;
    // The BIO reads from the vector without copying it, so the vector must outlive it.
    BioPtr derBio(BIO_new_mem_buf(der->data(), static_cast<int>(der->size())));
    CmsPtr cms(derBio ? d2i_CMS_bio(derBio.get(), nullptr) : nullptr);
    ERR_clear_error();
    // A signature that embeds its content is refused, since what counts here is the bytes of the
    // executable.
    if (!cms || !CMS_is_detached(cms.get())) return Status::BadSignature;

    // One pass over the bytes when all is well. On a failure the bytes alone are checked
    // again, so a tampered file reads as such whoever signed it.
    const unsigned flags = CMS_BINARY | CMS_DETACHED;
    // CMS_BINARY keeps line endings from being translated before digesting. An intact file signed
    // under another anchor fails here and passes the second check, giving UntrustedChain; a file
    // with a changed byte fails both, giving BadSignature.
    if (!verifyCms(cms.get(), store.get(), executableFd, flags)) {
        return verifyCms(cms.get(), store.get(), executableFd, flags | CMS_NO_SIGNER_CERT_VERIFY)
                   ? Status::UntrustedChain
                   : Status::BadSignature;
    }

    // The signers are known only after a successful CMS_verify(), so this cannot move up.
    std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertStack>> signers(
        CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1) return Status::WrongSigner;
    auto cn = commonName(sk_X509_value(signers.get(), 0));
    if (!cn || *cn != *signer) return Status::WrongSigner;
    return Status::Valid;
}

// Opens everything once and passes descriptors on, so the result concerns the files opened here
// even if a path is replaced meanwhile. The requirement is parsed first, before any file is
// touched.
Status validateFile(const std::filesystem::path& executable, const std::string& requirement,
                    const std::filesystem::path& anchorFile) {
    if (!parseRequirement(requirement)) return Status::BadRequirement;
    Fd anchor = openAnchorFile(anchorFile);
    if (!anchor) return Status::AnchorUnavailable;
    auto sigPath = signaturePath(executable);
    if (!sigPath) return Status::NoSignature;
    Fd signature;
    if (Status s = openSignatureFile(*sigPath, signature); s != Status::Valid) return s;
    Fd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Status::ProcessGone;
    return validateFile(fd.get(), signature.get(), requirement, anchor.get());
}

}  // namespace platform::security
