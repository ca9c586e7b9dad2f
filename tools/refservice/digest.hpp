// SHA-256 over data fed in pieces, so uploads and installers are hashed while they stream.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace refsvc {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const char* data, std::size_t size);
    std::string hex(); // finishes the digest

  private:
    evp_md_ctx_st* ctx_;
};

std::string sha256_file(const std::filesystem::path& path); // throws on a read failure

} // namespace refsvc
