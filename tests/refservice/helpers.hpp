// Shared steps of the service's own tests: uploads, waiting for a clip, raw HTTP.
#pragma once

#include "files.hpp"
#include "ref_service.hpp"

#include <filesystem>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>

namespace refsvc_test {

using kestrune::testing::Headers;
using kestrune::testing::HttpReply;
using kestrune::testing::RefService;

using kestrune::testing::read_text;
std::string sha256_hex(const std::string& data);

// POSTs a clip file with the headers the client sends.
HttpReply upload(const RefService& svc, const std::string& token, const std::filesystem::path& file,
                 const std::string& query = {}, const Headers& extra = {});

// Polls the clip until its status is final; fails the test after a generous bound.
nlohmann::json wait_final(const RefService& svc, const std::string& token,
                          const std::string& clip_id);

// Plain-socket HTTP, for what a library client hides (header order, Expect, early replies).
class RawHttp {
  public:
    explicit RawHttp(const std::string& base_url);
    ~RawHttp();
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    bool send(const std::string& bytes);
    // Reads until the end of the reply's header block; empty on time-out or close.
    std::string read_head(int timeout_ms);
    // Whether the server ends the connection within the time; the rest of a reply read only
    // up to its head is skipped.
    bool closed_by_peer(int timeout_ms);

  private:
    int fd_ = -1;
};

} // namespace refsvc_test
