// The work a request hands the HTTP layer for the time the service answers
// (a retry pass gets its next parked job ready then): it runs once the whole
// body is sent, before the reply, and what it throws ends the request.
#include "hostile_server.hpp"
#include "kestrune/http.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::hostile {
namespace {
using namespace std::chrono_literals;

// The server says when it has read the whole request, and its reply waits
// for the work: work that ran only after the reply, or not at all, turns it
// into a 504.
Handler answer_once_the_work_ran(std::promise<void>& read, const std::shared_future<void>& ran) {
    return [&read, ran](const Received&, Connection& connection) {
        read.set_value();
        const bool in_time = ran.wait_for(5s) == std::future_status::ready;
        connection.send(reply(in_time ? 201 : 504, "application/json", "{}"));
    };
}

enum class Body { file, text, none };

struct OnSentCase {
    const char* label;
    Body body;
    bool throws;
    int status;       // of the reply; 0: none came
    int runs;         // how often the work runs
    std::size_t sent; // body bytes the server read
};

const OnSentCase ON_SENT_CASES[] = {
    {"file_body", Body::file, false, 201, 1, 200000},
    {"text_body", Body::text, false, 201, 1, 5000},
    {"no_body_no_work", Body::none, false, 200, 0, 0},
    {"work_that_throws_ends_the_request", Body::file, true, 0, 1, 200000},
};

class RequestOnSent : public ::testing::TestWithParam<OnSentCase> {};

TEST_P(RequestOnSent, RunsOnceTheBodyIsSentAndBeforeTheReply) {
    const OnSentCase& c = GetParam();
    std::promise<void> read;
    const std::shared_future<void> read_future = read.get_future().share();
    std::promise<void> ran;
    HostileServer server;
    server.route("POST /upload", answer_once_the_work_ran(read, ran.get_future().share()));
    server.route("GET /upload", fixed(reply(200, "application/json", "{}")));

    kestrune::testing::TempDir dir("kestrune-on-sent-");
    http::Request request;
    request.url = server.url() + "/upload";
    request.timeout = 10s;
    if (c.body == Body::file) {
        request.method = "POST";
        request.body_file = dir.path() / "clip.mp4";
        std::ofstream(*request.body_file, std::ios::binary) << std::string(c.sent, 'x');
        request.headers = {{"Content-Length", ""}};
    } else if (c.body == Body::text) {
        request.method = "POST";
        request.body = std::string(c.sent, 'x');
    }
    std::atomic<int> runs{0};
    std::atomic<bool> after_the_body{false};
    request.on_sent = [&] {
        // Work that ran early holds up the rest of the body: the server never
        // reads all of it.
        if (++runs == 1) {
            after_the_body = read_future.wait_for(3s) == std::future_status::ready;
            ran.set_value();
        }
        if (c.throws) {
            throw std::runtime_error("the work failed");
        }
    };

    int status = 0;
    std::string thrown;
    try {
        status = http::send(request).status;
    } catch (const std::exception& failure) {
        thrown = failure.what();
    }
    EXPECT_EQ(thrown, c.throws ? "the work failed" : "");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(runs.load(), c.runs);
    EXPECT_EQ(after_the_body.load(), c.runs > 0);
    // A request ended by its work may be gone before the server has read all of it.
    for (int i = 0; i < 100 && server.received().empty(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    const std::vector<Received> received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body_bytes, c.sent);
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestOnSent, ::testing::ValuesIn(ON_SENT_CASES),
                         [](const ::testing::TestParamInfo<OnSentCase>& row) {
                             return std::string(row.param.label);
                         });

} // namespace
} // namespace kestrune::hostile
