#include "kestrune/platform/crypto.hpp"
#include "kestrune/platform/random.hpp"
#include "kestrune/platform/win32.hpp"

#include <bcrypt.h>
#include <stdexcept>
#include <vector>

namespace kestrune::platform {
namespace {

// NTSTATUS is signed: success and informational codes are zero or above, warnings and errors
// negative.
bool ok(NTSTATUS status) {
    return status >= 0;
}

} // namespace

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;

    ~State() {
        // The hash goes before the provider it was created from. Either handle may still be null
        // when the constructor threw halfway.
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!ok(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !ok(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

// Defaulted here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    // BCryptHashData takes a ULONG length: feed very large pieces in parts.
    constexpr std::size_t piece = 1U << 30;
    while (!bytes.empty()) {
        const std::size_t size = bytes.size() < piece ? bytes.size() : piece;
        // The API takes a non-const pointer but only reads the input.
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
        if (!ok(BCryptHashData(state_->hash, data, static_cast<ULONG>(size), 0))) {
            throw std::runtime_error("SHA-256 update failed");
        }
        bytes.remove_prefix(size);
    }
}

std::string Sha256::digest() {
    std::string out(32, '\0');
    // CNG wants the exact digest length, 32 bytes. The hash was created without the reusable flag,
    // so it accepts no more data afterwards.
    if (!ok(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(out.data()),
                             static_cast<ULONG>(out.size()), 0))) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return out;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16U) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8U) |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18U) & 63U];
        out += alphabet[(n >> 12U) & 63U];
        out += alphabet[(n >> 6U) & 63U];
        out += alphabet[n & 63U];
    }
    // One or two bytes are left over: "M" (77) gives indexes 19 and 16, so "TQ==", while "Ma"
    // gives "TWE=".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16U) |
                       (two ? static_cast<unsigned char>(bytes[i + 1]) << 8U : 0U);
        out += alphabet[(n >> 18U) & 63U];
        out += alphabet[(n >> 12U) & 63U];
        out += two ? alphabet[(n >> 6U) & 63U] : '=';
        out += '=';
    }
    return out;
}

std::vector<unsigned char> random_bytes(std::size_t count) {
    std::vector<unsigned char> buffer(count);
    // A null algorithm handle is valid only together with the system-preferred flag; a count of
    // zero skips the call.
    if (count > 0 && !ok(BCryptGenRandom(nullptr, buffer.data(), static_cast<ULONG>(buffer.size()),
                                         BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        throw std::runtime_error("no secure random source");
    }
    return buffer;
}

} // namespace kestrune::platform
