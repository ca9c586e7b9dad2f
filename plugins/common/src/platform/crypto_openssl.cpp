/*
 * Provides SHA-256, Base64 and random bytes on top of OpenSSL's EVP and RAND functions. The
 * constructor readies one digest context, which update feeds and digest finalises, so digest comes
 * last. OpenSSL failures in hashing and random generation become std::runtime_error.
 */
#include "kestrune/platform/crypto.hpp"
#include "kestrune/platform/random.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace kestrune::platform {

struct Sha256::State {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // EVP_MD_CTX_new returns null when allocation fails, so the context is tested before it is
    // used.
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

std::string Sha256::digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Sets size to the digest's real length, 32 for SHA-256; the buffer has room for the largest
    // digest. The context takes no further updates after this.
    if (EVP_DigestFinal_ex(state_->context.get(), digest, &size) != 1) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string base64(std::string_view bytes) {
    // Four output characters per three input bytes, plus the terminating NUL
    // EVP_EncodeBlock writes.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so this trims it: 4 input bytes allocate 9
    // characters and keep 8.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::vector<unsigned char> random_bytes(std::size_t count) {
    std::vector<unsigned char> buffer(count);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        throw std::runtime_error("no secure random source");
    }
    return buffer;
}

} // namespace kestrune::platform
