/*
 * Turns a Diffie-Hellman key pair and a peer's public value into an AES key, then encrypts and
 * decrypts secrets under such a key. KeyExchange generates its pair on construction; agree()
 * rebuilds the peer's value as an OpenSSL key, derives the shared number and passes it through
 * session_key(). seal() and unseal() keep no state between calls. The one piece of shared state is
 * a process-wide slot under a mutex, which prepare_key_exchange() may fill ahead and
 * take_key_exchange() empties.
 */
#include "platform/secret_service/transport_crypto.hpp"

#include "kestrune/platform/random.hpp"

#include <condition_variable>
#include <mutex>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <stdexcept>

namespace kestrune::platform::secret_service {
namespace {

// 1024 bits are 128 bytes: the longest peer value accepted and the exact length of the shared
// value.
constexpr std::size_t prime_bytes = 128;
// The AES block size, which is also the CBC IV's length and the most padding that PKCS#7 adds.
constexpr std::size_t block_bytes = 16;
// The private exponent's length. Without it OpenSSL draws one as long as the
// prime (1023 bits), which makes key generation and agreement four times as
// slow for nothing: the 1024-bit group itself holds about 80 bits of
// strength, and an exponent of twice the strength is the usual rule.
constexpr int private_bits = 256;

// With the free function as a template argument the deleter holds no state, and unique_ptr never
// calls it for null.
template <typename T, void (*Free)(T*)> struct Freer {
    void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Freer<EVP_KDF, EVP_KDF_free>>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// The group's parameters, with `public_value` when it is a peer's key.
PKey group_key(const BIGNUM* public_value) {
    // Given null, OpenSSL allocates the number, and the caller owns it.
    const BigNum prime(BN_get_rfc2409_prime_1024(nullptr));
    const BigNum generator(BN_new());
    const ParamBuilder builder(OSSL_PARAM_BLD_new());
    // The builder only refers to the pushed numbers until OSSL_PARAM_BLD_to_param copies them, so
    // prime, generator and public_value must live until then. The private length matters only for
    // generating our own pair, so a peer's key goes without it.
    if (!prime || !generator || !builder || BN_set_word(generator.get(), 2) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_P, prime.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_G, generator.get()) != 1 ||
        (public_value == nullptr &&
         OSSL_PARAM_BLD_push_int(builder.get(), OSSL_PKEY_PARAM_DH_PRIV_LEN, private_bits) != 1) ||
        (public_value != nullptr &&
         OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, public_value) != 1)) {
        return nullptr;
    }
    const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    const PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key,
                          public_value != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                          params.get()) != 1) {
        return nullptr;
    }
    return PKey(key);
}

// HKDF-SHA256 of the shared secret, no salt, no info.
std::optional<AesKey> session_key(const unsigned char* shared, std::size_t size) {
    const Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    // A failed fetch leads to a null context, so the single check below covers both steps.
    const KdfContext context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!context) {
        return std::nullopt;
    }
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(shared),
                                          size),
        OSSL_PARAM_construct_end(),
    };
    // The array's size sets how much HKDF puts out: 16 bytes.
    AesKey key{};
    if (EVP_KDF_derive(context.get(), key.data(), key.size(), params) != 1) {
        return std::nullopt;
    }
    return key;
}

} // namespace

struct KeyExchange::Keys {
    PKey pair;
};

KeyExchange::KeyExchange() : keys_(std::make_unique<Keys>()) {
    // This key holds parameters only; the context made from it generates the actual pair.
    const PKey group = group_key(nullptr);
    const PKeyContext context(group ? EVP_PKEY_CTX_new_from_pkey(nullptr, group.get(), nullptr)
                                    : nullptr);
    EVP_PKEY* pair = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_generate(context.get(), &pair) != 1) {
        throw std::runtime_error("no Diffie-Hellman key pair");
    }
    keys_->pair.reset(pair);
}

// Defined here because destroying keys_ needs the complete Keys type, which the header only
// declares.
KeyExchange::~KeyExchange() = default;

Bytes KeyExchange::public_key() const {
    // Starting from null makes OpenSSL allocate the number; value below then takes ownership.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(keys_->pair.get(), OSSL_PKEY_PARAM_PUB_KEY, &raw) != 1) {
        throw std::runtime_error("no Diffie-Hellman public key");
    }
    const BigNum value(raw);
    // BN_num_bytes gives the shortest length, so leading zeros are dropped: a value below 2^1016
    // comes out in at most 127 bytes.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(value.get())));
    BN_bn2bin(value.get(), out.data());
    return out;
}

std::optional<AesKey> KeyExchange::agree(const Bytes& peer_public) const {
    if (peer_public.empty() || peer_public.size() > prime_bytes) {
        return std::nullopt;
    }
    const BigNum value(
        BN_bin2bn(peer_public.data(), static_cast<int>(peer_public.size()), nullptr));
    const PKey peer = value ? group_key(value.get()) : nullptr;
    const PKeyContext context(peer ? EVP_PKEY_CTX_new_from_pkey(nullptr, keys_->pair.get(), nullptr)
                                   : nullptr);
    // The shared value is written at the prime's full length, leading zeros
    // kept, as the service computes it; the peer's value is checked to lie
    // inside the group (2 <= y <= p - 2) before use.
    unsigned char shared[prime_bytes];
    // Holds the buffer's capacity going in and the length written coming out.
    std::size_t size = sizeof shared;
    // derive_init has to precede the other calls. Without padding, a shared value with a zero top
    // byte would come out as 127 bytes, and HKDF would give a different key from the peer's.
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_dh_pad(context.get(), 1) != 1 ||
        EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), 1) != 1 ||
        EVP_PKEY_derive(context.get(), shared, &size) != 1 || size != prime_bytes) {
        return std::nullopt;
    }
    auto key = session_key(shared, size);
    // A plain memset just before returning could be optimized away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(shared, sizeof shared);
    return key;
}

// A failed fetch is ignored here, since the free functions accept null; the failure shows when the
// algorithm is used.
void fetch_session_algorithms() noexcept {
    // Each fetch leaves its result in OpenSSL's cache of algorithms, where
    // the later implicit fetches (EVP_aes_128_cbc() and the like) find it.
    EVP_KEYEXCH_free(EVP_KEYEXCH_fetch(nullptr, "DH", nullptr));
    EVP_KDF_free(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
}

namespace {

// The mutex guards the other members. making goes back to false even when generation fails, or a
// waiting session would never wake.
struct PreparedKey {
    std::mutex mutex;
    std::condition_variable made;
    bool making = false;
    bool taken = false; // a session has had its pair: none is prepared any more
    std::unique_ptr<KeyExchange> pair;
};

// The function-local static is built on first use, and the language makes that safe between
// threads.
PreparedKey& prepared_key() {
    static PreparedKey prepared;
    return prepared;
}

} // namespace

void prepare_key_exchange() noexcept {
    PreparedKey& prepared = prepared_key();
    {
        // The lock covers only the claim; the slow generation runs outside it, with making keeping
        // other threads from starting a second pair.
        const std::lock_guard lock(prepared.mutex);
        if (prepared.making || prepared.taken || prepared.pair) {
            return;
        }
        prepared.making = true;
    }
    std::unique_ptr<KeyExchange> pair;
    try {
        pair = std::make_unique<KeyExchange>();
    } catch (const std::exception&) {
        // The session makes its pair itself, and reports the failure.
    }
    {
        // The pair and the flag change under one lock, so a waiter that sees making false also
        // sees the result, which is null after a failure.
        const std::lock_guard lock(prepared.mutex);
        prepared.pair = std::move(pair);
        prepared.making = false;
    }
    prepared.made.notify_all();
}

std::unique_ptr<KeyExchange> take_key_exchange() {
    PreparedKey& prepared = prepared_key();
    {
        std::unique_lock lock(prepared.mutex);
        // Returns at once when no thread is making a pair, so a session does not depend on
        // preparation having run.
        prepared.made.wait(lock, [&] { return !prepared.making; });
        // Set even when the slot is empty, so a later prepare_key_exchange() does not make a pair
        // that may go unused.
        prepared.taken = true;
        if (prepared.pair) {
            // Moving leaves the slot null, so the next session falls through and makes its own
            // pair.
            return std::move(prepared.pair);
        }
    }
    return std::make_unique<KeyExchange>();
}

Sealed seal(const AesKey& key, std::string_view plain) {
    Sealed out;
    out.iv = random_bytes(block_bytes);
    // Padding adds 1 to 16 bytes, so one extra block is enough. For 20 bytes of text the buffer
    // has 36, Update writes 16 and Final 16, and the resize below trims it to 32.
    out.cipher.resize(plain.size() + block_bytes);
    const CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int last = 0;
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), out.iv.data()) !=
            1 ||
        EVP_EncryptUpdate(context.get(), out.cipher.data(), &written,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.cipher.data() + written, &last) != 1) {
        throw std::runtime_error("AES encryption failed");
    }
    out.cipher.resize(static_cast<std::size_t>(written + last));
    return out;
}

std::optional<std::string> unseal(const AesKey& key, const Sealed& sealed) {
    // Padding makes even an empty text one full block, so an empty cipher cannot come from seal().
    if (sealed.iv.size() != block_bytes || sealed.cipher.empty() ||
        sealed.cipher.size() % block_bytes != 0) {
        return std::nullopt;
    }
    std::string plain(sealed.cipher.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    const CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int last = 0;
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(),
                           sealed.iv.data()) != 1 ||
        EVP_DecryptUpdate(context.get(), out, &written, sealed.cipher.data(),
                          static_cast<int>(sealed.cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out + written, &last) != 1) {
        // Update may already have written decrypted blocks before Final rejects the padding, so
        // the buffer is wiped before it is freed.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    // Removes the room the padding took: 32 cipher bytes that hold 20 bytes of text give 16 from
    // Update and 4 from Final.
    plain.resize(static_cast<std::size_t>(written + last));
    return plain;
}

} // namespace kestrune::platform::secret_service
