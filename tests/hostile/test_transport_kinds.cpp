// Each real way a request gets no reply, made against a real socket, and what
// a retry pass makes of it: a service that is gone (refused, unresolved,
// silent, failed handshake, cut mid-reply) stops the pass and leaves the
// other parked jobs untouched; a service that answers badly does not.
#include "environment.hpp"
#include "hostile_server.hpp"
#include "kestrune/client.hpp"
#include "kestrune/errors.hpp"
#include "kestrune/pipeline.hpp"
#include "kestrune/storage.hpp"
#include "temp_dir.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kestrune::hostile {
namespace {
namespace fs = std::filesystem;

// A port where nothing listens: a server's, once it is gone.
std::string closed_port_url() {
    const HostileServer gone;
    return gone.url();
}

struct Case {
    const char* label;
    // Where the pass's requests go; `server` is there for the cases that need one.
    std::function<std::string(HostileServer& server)> endpoint;
    bool unreachable;
    // What the parked job's stored error says about the failure.
    const char* error_says;
};

TEST(TransportKinds, EachRealFailureStopsTheRetryPassOnlyWhenTheServiceIsGone) {
    const Case cases[] = {
        {"refused connection on a closed port", [](HostileServer&) { return closed_port_url(); },
         true, "connect"},
        {"name that does not resolve",
         [](HostileServer&) { return std::string("http://kestrune-test.invalid"); }, true,
         "resolve"},
        {"listener that never answers",
         [](HostileServer& server) {
             server.route("GET /*",
                          [](const Received&, Connection& connection) { connection.hold(); });
             return server.url();
         },
         true, "deadline"},
        {"TLS handshake with a plain HTTP listener",
         [](HostileServer& server) {
             server.greet(reply(400, "text/plain", "this is no TLS server"));
             std::string url = server.url();
             return url.replace(0, 4, "https");
         },
         true, "SSL"},
        {"connection dropped mid-body",
         [](HostileServer& server) {
             server.route("GET /*", fixed(head(200, {"Content-Type: application/json",
                                                     "Content-Length: 1000"}) +
                                          R"({"login": "half)"));
             return server.url();
         },
         true, "transfer"},
        {"answer that is not HTTP",
         [](HostileServer& server) {
             server.route("GET /*", fixed("SSH-2.0-OpenSSH_9.2\r\n\r\n"));
             return server.url();
         },
         false, "HTTP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempDir dir("kestrune-kinds-");
        HostileServer server;
        const testing::ScopedEnv short_deadline("KESTRUNE_DEADLINE_S", "2");
        TokenStore(dir.path() / "device.json")
            .save(json{{"device_token", "tok"}, {"login", "someone"}});
        Kestrune::Options options;
        options.api = c.endpoint(server);
        options.store.emplace(dir.path() / "device.json");
        options.root = dir.path() / "out";
        options.log = [](const std::string&) {};
        const Kestrune client(std::move(options));

        // Two parked jobs: the pass reaches the second only when the first
        // failure says nothing about the service being gone.
        const fs::path raw_dir = client.dirs().raw;
        std::vector<fs::path> records;
        for (const char* stamp : {"2024-05-01_21-07-33", "2024-05-01_21-07-35"}) {
            const fs::path raw = raw_dir / (std::string(stamp) + "_obs_raw.mp4");
            std::ofstream(raw, std::ios::binary) << "a clip";
            const json job{{"raw", raw.string()},     {"duration", 2.0}, {"keep_last", 60},
                           {"prefs", json::object()}, {"created", 1.0},  {"tries", 1}};
            records.push_back(pipeline::parked_path(client.pending_dir(), raw));
            std::ofstream(records.back()) << dump_line(job);
        }

        PassState pass;
        const auto outcomes = client.retry_pending(fs::path(), &pass);

        EXPECT_EQ(pass.unreachable, c.unreachable);
        ASSERT_EQ(outcomes.size(), c.unreachable ? 1u : 2u);
        for (const auto& outcome : outcomes) {
            EXPECT_EQ(outcome["status"], "pending") << "a failure without a reply can heal";
        }
        const json first = json::parse(std::ifstream(records[0]));
        EXPECT_EQ(first["tries"], 2);
        EXPECT_NE(first["error"].get<std::string>().find(c.error_says), std::string::npos)
            << first["error"];
        const json second = json::parse(std::ifstream(records[1]));
        EXPECT_EQ(second["tries"], c.unreachable ? 1 : 2)
            << "after an unreachable service the other jobs wait as they were";
    }
}

} // namespace
} // namespace kestrune::hostile
