// Where injected faults act on the traffic: after the headers (delay, cutting an upload),
// before routing (a canned answer), and around the reply body (stall, cutting a download).
#include "fault_hooks.hpp"

#include "http_util.hpp"

#include <memory>

namespace refsvc {

namespace {

// Without the header this is 0, and the connection then closes with nothing drained.
std::uint64_t declared_length(const httplib::Request& req) {
    return req.get_header_value<std::uint64_t>("Content-Length");
}

void answer_with_fault(const Fault& f, const httplib::Request& req, httplib::Response& res,
                       bool body_withheld) {
    res.status = f.status;
    if (!f.body.empty())
        res.set_content(f.body, f.content_type);
    // The request body is not read; unless the client holds it back (Expect: 100-continue),
    // drain it so the client gets to read this answer, then close.
    res.set_header("Connection", "close");
    if (Connection* conn = current_connection()) {
        if (body_withheld)
            conn->close_after_reply();
        else
            conn->drain_then_close(declared_length(req));
    }
}

// Replaces the reply body with one that stalls or is cut after some bytes.
void wrap_body(Service& svc, const Fault& f, httplib::Response& res) {
    if (!res.content_provider_) {
        if (res.body.empty())
            return;
        // Moves a plain body into a provider, so that one wrapper below serves both kinds of
        // reply. The shared pointer keeps the text alive, since the provider runs after this
        // function has returned.
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        const std::string type = res.get_header_value("Content-Type");
        // set_content_provider adds the type again; left in place, the header would appear twice.
        res.headers.erase("Content-Type");
        res.set_content_provider(
            body->size(), type,
            [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return sink.write(body->data() + offset, std::min(length, body->size() - offset));
            });
    }
    struct Progress {
        std::uint64_t sent = 0;
        bool stalled = false;
    };
    // httplib may call the provider many times for one reply, so the count and the stall flag have
    // to outlive a single call.
    auto progress = std::make_shared<Progress>();
    // Copied before the member is replaced, or the wrapper would end up calling itself.
    auto inner = res.content_provider_;
    // The fault is captured by value because the reply is sent after wrap_body is done with its
    // reference.
    res.content_provider_ = [&svc, f, inner, progress](std::size_t offset, std::size_t length,
                                                       httplib::DataSink& sink) {
        bool cut = false;
        httplib::DataSink relay;
        relay.is_writable = [&sink] { return !sink.is_writable || sink.is_writable(); };
        relay.done = [&sink] {
            if (sink.done)
                sink.done();
        };
        // Splits each piece at the fault's offsets. With a stall at 40, a drop at 100 and pieces
        // of 64 bytes, it sends 40, stalls, sends 24, then sends 36 of the second piece and cuts
        // at 100.
        relay.write = [&](const char* data, std::size_t n) {
            while (n > 0) {
                Progress& p = *progress;
                // Checked before the stall, so when both offsets are equal the transfer is cut
                // without a pause.
                if (f.drop_download_after && p.sent >= *f.drop_download_after) {
                    cut = true;
                } else if (f.stall_after && !p.stalled && p.sent >= *f.stall_after) {
                    // Marked before sleeping, so a reply stalls once and the remaining bytes are
                    // no longer limited by the stall offset.
                    p.stalled = true;
                    const bool slept = svc.stop.sleep_for(std::chrono::milliseconds(f.stall_ms));
                    // A sleep that reports false ends the transfer too, whatever the fault says.
                    cut = f.drop_after_stall || !slept;
                }
                if (cut) {
                    if (Connection* conn = current_connection())
                        conn->drop_now();
                    return false;
                }
                std::uint64_t room = n;
                if (f.drop_download_after)
                    room = std::min<std::uint64_t>(room, *f.drop_download_after - p.sent);
                if (f.stall_after && !p.stalled)
                    room = std::min<std::uint64_t>(room, *f.stall_after - p.sent);
                if (room == 0)
                    continue;
                if (!sink.write(data, static_cast<std::size_t>(room)))
                    return false;
                data += room;
                n -= static_cast<std::size_t>(room);
                p.sent += room;
            }
            return true;
        };
        // The inner provider may ignore a failed write and return true, so a cut overrides its
        // result.
        return inner(offset, length, relay) && !cut;
    };
}

} // namespace

// The handlers act in the order a request meets them: the request hook once the headers are in,
// the 100-continue handler if the client asked for it, pre-routing, and post-routing when the
// reply is filled in but not yet sent.
void install_traffic_hooks(ConnServer& srv, Service& svc) {
    srv.set_request_hook([&svc](const httplib::Request& req) {
        Connection* conn = current_connection();
        svc.traffic.on_request(req, conn ? conn->header_order() : HeaderList{});
        const Fault* f = Traffic::active_fault();
        if (!f)
            return;
        // Sleeps before any of the body is read, so the delay holds up the upload as well as the
        // answer.
        if (f->delay_ms > 0)
            svc.stop.sleep_for(std::chrono::milliseconds(f->delay_ms));
        if (f->drop_upload_after && conn)
            conn->drop_after_read(*f->drop_upload_after);
    });
    srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        const Fault* f = Traffic::active_fault();
        // Status 0 marks a fault without a canned answer; the request then goes to its normal
        // handler.
        if (!f || f->status == 0)
            return httplib::Server::HandlerResponse::Unhandled;
        answer_with_fault(*f, req, res, false);
        return httplib::Server::HandlerResponse::Handled;
    });
    srv.set_expect_100_continue_handler(
        [&svc](const httplib::Request& req, httplib::Response& res) {
            // A final status returned here is sent in place of the 100, and the request never gets
            // as far as the pre-routing handler.
            if (const Fault* f = Traffic::active_fault(); f && f->status != 0) {
                answer_with_fault(*f, req, res, true);
                return f->status;
            }
            if (req.method == "POST" && req.path == "/api/addon/clips") {
                // 0 means no refusal, so the client is told to go on and send the body.
                const int refused = refuse_upload_early(svc, req, res);
                if (refused != 0)
                    return refused;
            }
            return 100;
        });
    srv.set_post_routing_handler([&svc](const httplib::Request&, httplib::Response& res) {
        const Fault* f = Traffic::active_fault();
        // Faults that act only on the request or the status leave the reply body as it is.
        if (f && (f->stall_after || f->drop_download_after))
            wrap_body(svc, *f, res);
    });
}

} // namespace refsvc
