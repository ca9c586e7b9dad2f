// A real RTMP server for OBS to stream to: Debian's nginx with its RTMP
// module, run as this test's own child on a free loopback port with a
// configuration of its own in a temporary folder, stopped when the object goes.
//
//   kestrune::testing::RtmpServer rtmp;       // listening, or the test fails
//   obs.streamTo(rtmp.url());                 // rtmp://127.0.0.1:PORT/live
#pragma once

#include "temp_dir.hpp"

#include <string>
#include <sys/types.h>

namespace kestrune::testing {

class RtmpServer {
  public:
    // Throws when nginx or its RTMP module is not installed, or it does not
    // listen within a few seconds (with nginx's error log).
    RtmpServer();
    ~RtmpServer();
    RtmpServer(const RtmpServer&) = delete;
    RtmpServer& operator=(const RtmpServer&) = delete;

    int port() const { return port_; }
    // The application OBS streams into; any stream key works.
    std::string url() const;
    // Whether a publisher is streaming into it now (nginx's own log says so).
    bool publishing() const;

  private:
    TempDir folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace kestrune::testing
