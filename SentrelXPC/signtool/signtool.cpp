// Build-time signing tool, never shipped: writes the detached CMS signature of an executable.
//
//   sentrel-signtool <certificate.pem> <key.pem> <executable> <signature.p7s>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>

namespace {

// Prints the failed step with its path, then empties OpenSSL's error queue onto the same stream
// for the cause. The 1 it returns becomes the exit status.
int fail(const char* what, const char* path) {
    std::fprintf(stderr, "sentrel-signtool: %s: %s\n", what, path);
    ERR_print_errors_fp(stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's own name counts too, so four arguments make 5. Wrong usage exits with 2, a
    // failed step with 1.
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: sentrel-signtool <certificate.pem> <key.pem> <executable> "
                     "<signature.p7s>\n");
        return 2;
    }
    BIO* certBio = BIO_new_file(argv[1], "r");
    X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    // BIO_free accepts null, so a failed open needs no branch of its own.
    BIO_free(certBio);
    if (!cert) return fail("cannot read the certificate", argv[1]);
    BIO* keyBio = BIO_new_file(argv[2], "r");
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyBio);
    if (!key) return fail("cannot read the key", argv[2]);
    BIO* data = BIO_new_file(argv[3], "rb");
    if (!data) return fail("cannot read the executable", argv[3]);
    // Detached leaves the executable's bytes out of the signature, so checking it needs both
    // files. Binary prevents line-ending conversion, which would change the bytes being digested.
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, data, CMS_DETACHED | CMS_BINARY);
    BIO_free(data);
    if (!cms) return fail("cannot sign", argv[3]);

    std::error_code ec;
    // With ec this does not throw; a folder that could not be made shows up when the output fails
    // to open.
    std::filesystem::create_directories(std::filesystem::path(argv[4]).parent_path(), ec);
    BIO* out = BIO_new_file(argv[4], "wb");
    if (!out || i2d_CMS_bio(out, cms) != 1) return fail("cannot write the signature", argv[4]);
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    EVP_PKEY_free(key);
    X509_free(cert);
    return 0;
}
