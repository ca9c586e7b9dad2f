/*
 * Computes SHA-256 through OpenSSL's EVP interface, either from pieces a caller feeds in or from a
 * whole file read in 64 KiB blocks.
 */
#include "digest.hpp"

#include <fstream>
#include <openssl/evp.h>
#include <stdexcept>
#include <vector>

namespace refsvc {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

void Sha256::update(const char* data, std::size_t size) {
    EVP_DigestUpdate(ctx_, data, size);
}

// Finishes the context, so call it once and feed nothing afterwards. Each byte gives two lowercase
// digits, high half first: 175 becomes "af".
std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 0xf]);
    }
    return out;
}

std::string sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    Sha256 sha;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually falls short and fails the stream, yet gcount still tells what
        // arrived: 70000 bytes come as 65536 and 4464.
        sha.update(buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    return sha.hex();
}

} // namespace refsvc
