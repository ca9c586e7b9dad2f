// A self-signed certificate for the loopback names, made once and kept in a folder,
// so tests can trust this server through a CA file instead of turning checks off.
#pragma once

#include <filesystem>
#include <openssl/ssl.h>

namespace refsvc {

// Makes cert.pem and key.pem in `dir` unless both are there; throws on failure.
void ensure_certificate(const std::filesystem::path& dir);

// A server context using the certificate in `dir`; the caller frees it.
SSL_CTX* make_tls_context(const std::filesystem::path& dir);

} // namespace refsvc
