// One helper run per broken reply: whatever the service sends, the run ends
// with one final event and its exit code, within its deadline, with memory
// bounded, and without taking the service's words for its own.
#include "files.hpp"
#include "hostile_fixture.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <ostream>

namespace kestrune::hostile {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t MiB = 1024 * 1024;
// What a broken reply may add to the peak of a well-behaved run: the reply
// caps (4 MiB for JSON, 2 MiB for a preview) with room for their copies.
constexpr long MEMORY_ALLOWANCE_KIB = 16 * 1024;

const std::string ME = R"({"login": "x", "limits": {"max_bytes": 99614720}})";

Handler json_reply(int status, std::string body) {
    return fixed(reply(status, "application/json", body));
}

// A reply that never ends: `start`, then `filler` for ever.
Handler endless(int status, std::string content_type, std::string start, std::string filler,
                std::vector<std::string> extra_headers = {}) {
    // Everything is captured by copy because the handler runs after this function has returned.
    return [=](const Received&, Connection& connection) {
        std::vector<std::string> headers = extra_headers;
        headers.push_back("Content-Type: " + content_type);
        if (connection.send(head(status, headers) + start)) {
            connection.send_forever(filler);
        }
    };
}

Handler chunked_forever() {
    const std::string piece(65536, ' ');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    // Each filler is one whole chunk: the size line "10000" (65536 in hex), that many spaces and a
    // line break. The zero-size chunk that would end the body is never sent.
    return endless(200, "application/json", std::string("10\r\n{\"login\": \"x\"  \r\n"),
                   size + piece + "\r\n", {"Transfer-Encoding: chunked"});
}

// The head at once, then the body one byte every 2 s: never silent long
// enough for the read time-out, so only a whole-reply deadline ends it.
Handler drip_body(std::string body) {
    return [body = std::move(body)](const Received&, Connection& connection) {
        if (connection.send(head(200, {"Content-Type: application/json",
                                       "Content-Length: " + std::to_string(body.size())}))) {
            // `ME` is 49 bytes, so at one byte per 2 s the whole body would take about 98 s,
            // longer than the 90 s a test waits for the helper.
            connection.drip(body, std::chrono::milliseconds(2000));
        }
    };
}

// The clip routes of a service that takes the upload and finishes the clip,
// with the download given by `download`.
void finishing_service(HostileServer& server, Handler download, std::string me = ME) {
    server.route("GET /api/addon/me", json_reply(200, me));
    // These routes form a chain: the upload's "clip_id" is in the path of the next route, whose
    // "download_url" names the last one. Change the strings together.
    server.route("POST /api/addon/clips", json_reply(201, R"({"clip_id": "c1"})"));
    server.route("GET /api/addon/clips/c1",
                 json_reply(200, R"({"status": "done", "clips": [{"download_url": "/dl/1"}]})"));
    server.route("GET /dl/1", std::move(download));
}

struct HelperRun {
    int exit_code = 0;
    std::vector<json> events;
    std::vector<std::string> lines;
    long peak_kib = 0;
};

// One row of the table. `serve` sets up the routes before the helper starts; the final event's
// name and the exit code are compared in every case, while an empty `final_subset`, a false
// `bounded_memory` and an empty `check` add nothing. `check` runs last, with the home and the
// server still alive, so it may start the helper again.
struct ReplyCase {
    const char* label;
    std::vector<std::string> args; // "{replay}" stands for the replay clip
    std::function<void(HostileServer&)> serve;
    const char* final_event;
    int exit_code;
    json final_subset = json::object(); // members the final event must have
    bool bounded_memory = false;
    std::function<void(HostileHome&, const HostileServer&, const HelperRun&)> check = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `ReplyCase`.
void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.label;
}

class HostileReply : public ::testing::TestWithParam<ReplyCase> {
  protected:
    static long baseline_kib_;

    // The peak of a --status run against a reply of normal size.
    static void SetUpTestSuite() {
        HostileServer server;
        server.route("GET /api/addon/me", json_reply(200, ME));
        HostileHome home;
        home.link();
        testing::HelperProcess helper({"--status"}, home.env(server));
        // If this run fails, the function returns here and the baseline stays 0, so the memory
        // checks would compare against the bare allowance.
        ASSERT_EQ(helper.wait(std::chrono::seconds(60)), 0) << helper.err();
        baseline_kib_ = helper.peak_kib();
    }

    HelperRun run(const std::vector<std::string>& args) {
        std::vector<std::string> filled;
        for (const auto& arg : args) {
            // The placeholder is filled in here because the table of cases is built before any
            // home, and so any clip path, exists.
            filled.push_back(arg == "{replay}" ? home_.replay().string() : arg);
        }
        testing::HelperProcess helper(filled, home_.env(server_));
        HelperRun result;
        result.exit_code = helper.wait(std::chrono::seconds(90));
        result.lines = helper.lines();
        for (const auto& line : result.lines) {
            result.events.push_back(parse_or_discarded(line));
        }
        result.peak_kib = helper.peak_kib();
        return result;
    }

    HostileServer server_;
    HostileHome home_;
};

long HostileReply::baseline_kib_ = 0;

TEST_P(HostileReply, EndsWithOneFinalEvent) {
    const ReplyCase& c = GetParam();
    home_.link();
    c.serve(server_);
    const HelperRun result = run(c.args);

    EXPECT_EQ(result.exit_code, c.exit_code) << "a signal is negative; -9 means it never ended";
    ASSERT_FALSE(result.events.empty());
    for (const auto& event : result.events) {
        // An ASSERT, since the member lookups below need an object.
        ASSERT_TRUE(event.is_object()) << "every line is one JSON object";
    }
    const json& last = result.events.back();
    EXPECT_EQ(last["event"], c.final_event) << dump_line(last);
    for (const auto& [key, value] : c.final_subset.items()) {
        EXPECT_EQ(member_or_null(last, key), value) << key << " in " << dump_line(last);
    }
    for (const auto& line : result.lines) {
        EXPECT_LT(line.size(), 16384u) << "an event line carries a few KiB of outside text";
    }
    if (c.bounded_memory) {
        // With a baseline of 20000 KiB, for example, the run must stay under 20000 + 16384 = 36384
        // KiB.
        EXPECT_LT(result.peak_kib, baseline_kib_ + MEMORY_ALLOWANCE_KIB)
            << "baseline " << baseline_kib_ << " KiB";
    }
    if (c.check) {
        c.check(home_, server_, result);
    }
}

// The constants from here to `DEEP_ME` must stay above `REPLY_CASES`: globals in one source file
// are initialised in the order of their definitions, and the table copies some of them.
const std::vector<std::string> STATUS = {"--status"};
const std::vector<std::string> CHAT = {"--chat-get"};
const std::vector<std::string> PROCESS = {"--process", "{replay}", "--seconds",
                                          "10",        "--scene",  "obs"};
// What a linked device reports when the reply to --status is unusable: still linked, only offline,
// and with exit code 0.
const json OFFLINE{{"linked", true}, {"offline", true}};

// Well-formed JSON of about 60 KB, 30000 arrays deep: neither its syntax nor its size is a reason
// to refuse it, only its depth.
const std::string DEEP_ME = R"({"login": "x", "layouts": )" + nested(30000) + "}";

const ReplyCase REPLY_CASES[] = {
    {"DeepStatus", STATUS,
     [](HostileServer& s) { s.route("GET /api/addon/me", json_reply(200, DEEP_ME)); }, "status", 0,
     OFFLINE},
    {"DeepChat", CHAT,
     [](HostileServer& s) { s.route("GET /api/addon/chat-command", json_reply(200, DEEP_ME)); },
     "chat", 1, json{{"ok", false}, {"error", "Offline (decode)"}}},
    {"DeepTriggers",
     {"--poll-triggers"},
     [](HostileServer& s) { s.route("GET /api/addon/triggers", json_reply(200, DEEP_ME)); },
     "triggers",
     1,
     json{{"ok", false}, {"error", "Offline (decode)"}}},
    {"PaddedStatus", STATUS,
     [](HostileServer& s) {
         // The head promises 2 GiB, one byte more than a signed 32-bit integer holds. The body is
         // an open object followed by spaces, which JSON allows there, so no syntax error ends the
         // reading early.
         s.route("GET /api/addon/me",
                 endless(200, "application/json", "{\"login\": \"x\"", std::string(65536, ' '),
                         {"Content-Length: 2147483648"}));
     },
     "status", 0, OFFLINE, true},
    {"EndlessChunkedStatus", STATUS,
     [](HostileServer& s) { s.route("GET /api/addon/me", chunked_forever()); }, "status", 0,
     OFFLINE, true},
    {"EndlessErrorBody", STATUS,
     [](HostileServer& s) {
         s.route("GET /api/addon/me",
                 endless(500, "text/plain", "", std::string(65536, 'e'), {"Connection: close"}));
     },
     "status", 0, OFFLINE, true},
    {"SlowLorisStatus", STATUS,
     [](HostileServer& s) { s.route("GET /api/addon/me", drip_body(ME)); }, "status", 0, OFFLINE},
    {"EndlessPreview",
     {"--preview"},
     [](HostileServer& s) {
         s.route("GET /api/preview.png",
                 endless(200, "image/png", "\x89PNG", std::string(65536, 'p')));
     },
     "preview",
     0,
     json::object(),
     true,
     [](HostileHome& home, const HostileServer&, const HelperRun&) {
         // Unlike the endless JSON replies, a cut preview counts as a success: the exit code is 0
         // and the first 2 MiB stay on disk.
         EXPECT_EQ(fs::file_size(home.config() / "preview.png"), 2097152u) << "cut at 2 MiB";
     }},
    {"ChatCannotRenameItsEvent", CHAT,
     [](HostileServer& s) {
         // The reply brings an "event" member of its own. The final event must still be "chat",
         // while "enabled" is passed on.
         s.route("GET /api/addon/chat-command",
                 json_reply(200, R"({"event": "linked", "enabled": true})"));
     },
     "chat", 0, json{{"enabled", true}}},
    {"ForgedAndHugeErrorText", CHAT,
     [](HostileServer& s) {
         // At 3 MiB the text fits under the 4 MiB reply cap, so it is its copies in the log and
         // the event that must be shortened. Its line breaks would start new log lines if written
         // raw.
         const std::string text = "boom\nFORGED 2024-01-01 linked\n" + std::string(3 * MiB, 'x');
         s.route("GET /api/addon/chat-command", json_reply(503, dump_line(json{{"error", text}})));
     },
     "chat", 1, json{{"ok", false}}, false,
     [](HostileHome& home, const HostileServer&, const HelperRun& run) {
         const std::string log = home.helper_log();
         EXPECT_LT(log.size(), 65536u);
         // The leading line break matters: the word may appear inside a log line, but not at the
         // start of one.
         EXPECT_EQ(log.find("\nFORGED"), std::string::npos) << "no line of the service's own";
         EXPECT_LT(run.lines.back().size(), 8192u);
     }},
    {"NegativeBitrateIsFinal", PROCESS,
     [](HostileServer& s) {
         // 1000 bytes for a 3 s clip are about 2.7 kbit/s for picture and sound together.
         s.route("GET /api/addon/me", json_reply(200, R"({"limits": {"max_bytes": 1000}})"));
     },
     "error", 1, json{{"error", "the service's upload limit is too small for this clip"}}, false,
     [](HostileHome& home, const HostileServer& server, const HelperRun&) {
         EXPECT_EQ(server.count("POST", "/api/addon/clips"), 0u);
         EXPECT_TRUE(home.parked().empty()) << "not stuck in the queue";
     }},
    {"HugeLimitIsReadSafely", PROCESS,
     [](HostileServer& s) {
         // 1e30 is far beyond a 64-bit integer, and in C++ converting such a double straight to
         // one is undefined. The run must end as it would with any large limit.
         finishing_service(s, fixed(reply(200, "video/mp4", mp4_bytes(4000))),
                           R"({"limits": {"max_bytes": 1e30}})");
     },
     "done", 0},
    {"CutDownloadIsParked", PROCESS,
     [](HostileServer& s) {
         finishing_service(s, [](const Received&, Connection& connection) {
             // Half of the declared 100000 bytes arrive before the connection closes. The failed
             // download does not fail the run: it ends as "pending" with exit code 0, and the job
             // is parked.
             connection.send(head(200, {"Content-Type: video/mp4", "Content-Length: 100000"}) +
                             mp4_bytes(50000));
         });
     },
     "pending", 0, json::object(), false,
     [](HostileHome& home, const HostileServer&, const HelperRun&) {
         EXPECT_TRUE(home.videos().empty());
         EXPECT_TRUE(home.junk_in_formatted().empty());
         EXPECT_EQ(home.parked().size(), 1u);
     }},
    {"CloseDelimitedHtmlIsNotAVideo", PROCESS,
     [](HostileServer& s) {
         // With no Content-Length the close of the connection ends the body, so the transfer
         // itself succeeds and only the content shows that this is no video.
         finishing_service(s, fixed(head(200, {"Content-Type: text/html", "Connection: close"}) +
                                    "<html>Sign in to the hotel wifi</html>"));
     },
     "pending", 0, json::object(), false,
     [](HostileHome& home, const HostileServer&, const HelperRun&) {
         EXPECT_TRUE(home.videos().empty());
         EXPECT_EQ(home.parked().size(), 1u) << "kept for the next run";
     }},
    {"LyingLengthIsNotDone", PROCESS,
     [](HostileServer& s) {
         finishing_service(s, [](const Received&, Connection& connection) {
             // The reverse of the cut download: a client that stops at 2000 bytes has all that the
             // head promised, so the missing 48000 bytes show only in the file itself.
             connection.send(head(200, {"Content-Type: video/mp4", "Content-Length: 2000"}) +
                             mp4_bytes(50000));
         });
     },
     "pending", 0, json::object(), false,
     [](HostileHome& home, const HostileServer&, const HelperRun&) {
         EXPECT_TRUE(home.videos().empty()) << "a cut Short is never reported done";
         EXPECT_TRUE(home.junk_in_formatted().empty());
         EXPECT_EQ(home.parked().size(), 1u);
     }},
    {"DeepUploadReplyIsNotUploadedAgain", PROCESS,
     [](HostileServer& s) {
         // The upload is accepted with a 201, but the reply that should name the clip is too deep
         // to read.
         s.route("GET /api/addon/me", json_reply(200, ME));
         s.route("POST /api/addon/clips", json_reply(201, DEEP_ME));
     },
     "error", 1, json::object(), false,
     [](HostileHome& home, const HostileServer& server, const HelperRun&) {
         ASSERT_EQ(home.parked().size(), 1u);
         // The next run retries the queue first: the clip must not go up twice.
         testing::HelperProcess again({"--process", home.replay().string(), "--scene", "obs"},
                                      home.env(server));
         // The server counts both runs: one POST from the first and one for the new clip make 2.
         // Sending the parked clip again would make 3. The exit code of this run is not checked.
         again.wait(std::chrono::seconds(90));
         EXPECT_EQ(server.count("POST", "/api/addon/clips"), 2u) << "one upload per clip";
     }},
};

INSTANTIATE_TEST_SUITE_P(Replies, HostileReply, ::testing::ValuesIn(REPLY_CASES),
                         [](const ::testing::TestParamInfo<ReplyCase>& row) {
                             // The label becomes part of the test's name, so it must be unique and
                             // hold only letters, digits and underscores.
                             return std::string(row.param.label);
                         });

} // namespace
} // namespace kestrune::hostile
