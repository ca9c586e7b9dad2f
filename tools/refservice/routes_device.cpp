// Device linking by the device-code flow (RFC 8628 names, JSON bodies).
#include "http_util.hpp"

namespace refsvc {

using nlohmann::json;

namespace {

void start(Service& svc, const httplib::Request& req, httplib::Response& res) {
    const auto body = json_body(req, res);
    if (!body)
        return;
    std::string name;
    // The test for the key comes first because operator[] on a const json must not be used with a
    // missing key. A name that is not a string is ignored, not refused.
    if (body->contains("name") && (*body)["name"].is_string())
        name = (*body)["name"].get<std::string>().substr(0, 200);
    if (name.empty())
        name = "unnamed device";
    const Options opts = svc.settings.get();
    // The interval and lifetime given to the store are the ones sent to the client below, both
    // from the same copy of the options.
    const DeviceCode code =
        svc.store.start_code(name, opts.device_interval, opts.device_expires_in);
    // Decided before the reply goes out, so the client's first poll can already find the code
    // approved.
    if (opts.auto_approve)
        svc.store.decide_code(code.user_code, true, opts.login);
    // The complete link carries the user code, which the device page uses to fill in its form.
    const std::string page = origin(svc, req) + "/device";
    reply_json(res, 200,
               {{"device_code", code.device_code},
                {"user_code", code.user_code},
                {"verification_uri", page},
                {"verification_uri_complete", page + "?user_code=" + code.user_code},
                {"interval", opts.device_interval},
                {"expires_in", opts.device_expires_in}});
}

void poll(Service& svc, const httplib::Request& req, httplib::Response& res) {
    const auto body = json_body(req, res);
    if (!body)
        return;
    // A missing key yields null, so the one is_string test covers both a missing and a wrongly
    // typed code.
    const json dc = body->value("device_code", json());
    if (!dc.is_string()) {
        reply_error(res, 400, "invalid_request");
        return;
    }
    const Store::Poll p = svc.store.poll_code(dc.get<std::string>(), svc.settings.get().slow_down);
    // Under RFC 8628 a client goes on polling after authorization_pending and slow_down, the
    // latter with a longer interval, while the other errors end the flow. There is no default
    // case, so a new PollResult needs its own case or it leaves without a reply.
    switch (p.result) {
    case Store::PollResult::approved:
        // The device is read only in this case; the other results do not touch it.
        reply_json(res, 200, p.device->record());
        return;
    case Store::PollResult::pending:
        reply_error(res, 400, "authorization_pending");
        return;
    case Store::PollResult::slow_down:
        reply_error(res, 400, "slow_down");
        return;
    case Store::PollResult::expired:
        reply_error(res, 400, "expired_token");
        return;
    case Store::PollResult::denied:
        reply_error(res, 400, "access_denied");
        return;
    // A code already redeemed is answered like one that never existed.
    case Store::PollResult::used:
    case Store::PollResult::unknown:
        reply_error(res, 400, "invalid_grant");
        return;
    }
}

} // namespace

void add_device_routes(httplib::Server& srv, Service& svc) {
    srv.Post("/api/device/start",
             [&svc](const httplib::Request& req, httplib::Response& res) { start(svc, req, res); });
    srv.Post("/api/device/poll",
             [&svc](const httplib::Request& req, httplib::Response& res) { poll(svc, req, res); });
}

} // namespace refsvc
