/*
 * Creates a P-256 key and a certificate signed with that same key, stores both as PEM files, and
 * loads them into a TLS server context. ensure_certificate has to run before make_tls_context,
 * which only reads the files. OpenSSL failures that are checked end in fail(), which turns them
 * into exceptions, so objects held in Owned are released on the way out.
 */
#include "tls_cert.hpp"

#include <functional>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace refsvc {

namespace fs = std::filesystem;

namespace {

// Takes the oldest entry from this thread's OpenSSL error queue, so call it right after the
// failing function.
[[noreturn]] void fail(const std::string& what) {
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(what + ": " + buf);
}

struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, Deleter>;

void add_ext(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here. The "hash" key identifier is computed from
    // its public key, so the key must be set before extensions are added.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        fail(std::string("certificate extension ") + value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(ext);
}

void write_pem(const fs::path& path, bool secret, const std::function<int(BIO*)>& writer) {
    const fs::path part = path.string() + ".part";
    {
        // The inner block closes the file, and so flushes it, before the rename. Readers never
        // find a half-written file under the final name.
        Owned<BIO> bio(BIO_new_file(part.c_str(), "w"));
        if (!bio)
            fail("cannot write " + part.string());
        if (writer(bio.get()) != 1)
            fail("cannot write " + part.string());
    }
    if (secret)
        chmod(part.c_str(), 0600);
    fs::rename(part, path);
}

} // namespace

void ensure_certificate(const fs::path& dir) {
    const fs::path cert_path = dir / "cert.pem";
    const fs::path key_path = dir / "key.pem";
    // Existing files are not opened or checked; deleting either one makes the next call replace
    // both, as key and certificate must match.
    if (fs::exists(cert_path) && fs::exists(key_path))
        return;
    fs::create_directories(dir);

    // P-256 keys are made at once, which keeps test start-up fast.
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key)
        fail("cannot make a key");
    Owned<X509> cert(X509_new());
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    Owned<BIGNUM> serial(BN_new());
    BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
    // Starting an hour in the past tolerates a client whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Kestrune test service"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The name is copied, so its entries must be complete by now. Equal issuer and subject mark
    // the certificate as self-issued.
    X509_set_issuer_name(cert.get(), name);
    add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign");
    add_ext(cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), NID_subject_key_identifier, "hash");
    add_ext(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,IP:::1");
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        fail("cannot sign the certificate");

    write_pem(key_path, true, [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    write_pem(cert_path, false, [&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

SSL_CTX* make_tls_context(const fs::path& dir) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        fail("cannot make a TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(ctx, (dir / "cert.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (dir / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        // The context is a raw pointer and fail() throws, so it must be freed first.
        SSL_CTX_free(ctx);
        fail("cannot load the certificate from " + dir.string());
    }
    return ctx;
}

} // namespace refsvc
