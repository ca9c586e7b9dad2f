// The encryption that keeps a secret unreadable on the session bus: a
// Diffie-Hellman exchange over the 1024-bit group of RFC 2409 (generator 2),
// HKDF-SHA256 without salt or info to a 16-byte key, and AES-128-CBC with
// PKCS#7 padding, as the Secret Service's "dh-ietf1024-sha256-aes128-cbc-pkcs7"
// algorithm defines them. OpenSSL does the arithmetic.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform::secret_service {

using Bytes = std::vector<unsigned char>;
using AesKey = std::array<unsigned char, 16>;

inline constexpr const char* dh_aes_algorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// One side's key pair for one session.
class KeyExchange {
  public:
    // Throws std::runtime_error when OpenSSL cannot make a key pair.
    KeyExchange();
    ~KeyExchange();
    KeyExchange(const KeyExchange&) = delete;
    KeyExchange& operator=(const KeyExchange&) = delete;

    // Our public value, big-endian.
    Bytes public_key() const;

    // The session key agreed with the peer's public value (big-endian), or
    // nothing when that is not a valid public value of the group.
    std::optional<AesKey> agree(const Bytes& peer_public) const;

  private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
};

// Fetches what a session uses once the service has answered its OpenSession
// (the key agreement, HKDF and SHA-256, AES-128-CBC): OpenSSL builds each
// one's tables on its first fetch, more than half a millisecond for the
// cipher alone. A session calls this while it waits for that answer.
void fetch_session_algorithms() noexcept;

// Makes the key pair of the process's first session ahead, on the calling
// thread: the first use of OpenSSL in a process (its configuration, its
// tables of algorithms) takes more than a millisecond, which a run then
// spends on another thread while it sets itself up. Does nothing once a
// session has taken a pair, or while another thread makes one.
void prepare_key_exchange() noexcept;

// The pair prepared ahead (waiting while another thread makes it), or one
// made now. Each pair serves one session.
std::unique_ptr<KeyExchange> take_key_exchange();

struct Sealed {
    Bytes iv;     // 16 bytes
    Bytes cipher; // whole blocks
};

// Encrypts `plain` under `key` with a fresh random IV.
Sealed seal(const AesKey& key, std::string_view plain);

// The plain text, or nothing when `sealed` is not something `key` sealed (an
// IV of the wrong size, a partial block, bad padding).
std::optional<std::string> unseal(const AesKey& key, const Sealed& sealed);

} // namespace kestrune::platform::secret_service
