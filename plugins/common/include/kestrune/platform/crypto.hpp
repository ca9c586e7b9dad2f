// SHA-256 and Base64 from the system's cryptography: OpenSSL on Linux and
// macOS, BCrypt (CNG) on Windows. The secure random source is random.hpp's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrune::platform {

// SHA-256 fed piece by piece, so a large file is hashed while it streams in.
class Sha256 {
  public:
    Sha256(); // throws std::runtime_error when SHA-256 is not available
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The 32-byte digest; the object is spent afterwards.
    std::string digest();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The 32-byte SHA-256 digest of `bytes`.
std::string sha256(std::string_view bytes);

// Lower-case hexadecimal digits of `bytes`.
std::string hex(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64(std::string_view bytes);

} // namespace kestrune::platform
