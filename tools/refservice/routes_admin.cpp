// The admin API tests use to arrange the service and read what it saw. Not part of
// the public API; everything lives under /admin/ and is left out of the counters.
#include "http_util.hpp"
#include "processor.hpp"

#include <stdexcept>

namespace refsvc {

using nlohmann::json;
using Req = httplib::Request;
using Res = httplib::Response;

namespace {

// A missing key gives the fallback, but a key that is present with another type, null included,
// throws; with_body turns that into a 400.
std::string text_field(const json& body, const char* key, const std::string& fallback) {
    if (!body.contains(key))
        return fallback;
    if (!body[key].is_string())
        throw std::invalid_argument(std::string(key) + " must be a string");
    return body[key].get<std::string>();
}

// The state becomes text by position, so the array must keep the order of the DeviceCode state
// values; a value added there without a name here would read past the end. expires_in is the time
// left on the service clock: expires_at 1000 at now 400 gives 600, and it goes below zero once
// that time has passed.
json code_json(const DeviceCode& c, double now) {
    static const char* const states[] = {"pending", "approved", "denied", "handed_out"};
    return {{"user_code", c.user_code},
            {"device_code", c.device_code},
            {"name", c.name},
            {"state", states[static_cast<int>(c.state)]},
            {"expires_in", c.expires_at - now},
            {"interval", c.interval}};
}

// For a clip the processor has made, file is the video's path on disk and download_url the path
// under /files/ that clients are given.
json clip_json(const Clip& c) {
    json videos = json::array();
    for (const Video& v : c.videos)
        videos.push_back({{"file", v.file},
                          {"download_url", v.url_path},
                          {"title", v.title},
                          {"captions", v.captions}});
    return {{"clip_id", c.id},          {"login", c.login},
            {"status", c.status},       {"error", c.error},
            {"layout", c.layout},       {"style", c.style},
            {"font", c.font},           {"caption_position", c.position},
            {"source", c.source},       {"duration", c.duration},
            {"keep_last", c.keep_last}, {"upload_path", c.upload_path},
            {"sha256", c.sha256},       {"bytes", c.bytes},
            {"videos", videos}};
}

// Wraps a handler that takes the JSON body; a bad field becomes a 400.
template <typename F> httplib::Server::Handler with_body(F f) {
    // f is copied into the handler, which outlives this call. An empty body counts as {}, so
    // routes whose fields all have defaults can be called without one; broken JSON and arrays are
    // refused before f runs.
    return [f](const Req& req, Res& res) {
        json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            reply_error(res, 400, "the body must be a JSON object");
            return;
        }
        try {
            // f should check its fields before it changes anything, since catching an exception
            // here only sets the reply and undoes nothing. json::exception covers body.value() on
            // a field of the wrong type.
            f(req, res, body);
        } catch (const std::invalid_argument& e) {
            reply_error(res, 400, e.what());
        } catch (const OptionError& e) {
            reply_error(res, 400, e.what());
        } catch (const json::exception& e) {
            reply_error(res, 400, e.what());
        }
    };
}

void add_traffic_routes(httplib::Server& srv, Service& svc) {
    srv.Get("/admin/health", [&svc](const Req&, Res& res) {
        reply_json(res, 200, {{"ok", true}, {"url", svc.base_url}});
    });
    srv.Get("/admin/faults",
            [&svc](const Req&, Res& res) { reply_json(res, 200, svc.traffic.faults_json()); });
    srv.Post("/admin/faults", with_body([&svc](const Req&, Res& res, const json& body) {
                 // from_json runs before add_fault, so a fault it rejects by throwing is not
                 // added.
                 const int id = svc.traffic.add_fault(Fault::from_json(body));
                 reply_json(res, 201, {{"id", id}});
             }));
    srv.Delete("/admin/faults", [&svc](const Req&, Res& res) {
        svc.traffic.clear_faults();
        reply_json(res, 200, {{"ok", true}});
    });
    srv.Get("/admin/stats",
            [&svc](const Req&, Res& res) { reply_json(res, 200, svc.traffic.stats_json()); });
    srv.Delete("/admin/stats", [&svc](const Req&, Res& res) {
        svc.traffic.reset_stats();
        reply_json(res, 200, {{"ok", true}});
    });
    srv.Get("/admin/requests",
            [&svc](const Req&, Res& res) { reply_json(res, 200, svc.traffic.recent_json()); });
    srv.Get("/admin/redirect", [](const Req& req, Res& res) {
        const std::string to = req.get_param_value("to");
        // atoi gives 0 for text that is not a number, which the range check below then refuses;
        // 302 applies only when status is left out. For example, status=307 passes and status=200
        // gets a 400.
        const int status =
            req.has_param("status") ? std::atoi(req.get_param_value("status").c_str()) : 302;
        if (to.empty() || status < 300 || status > 399) {
            reply_error(res, 400, "give ?to=URL and an optional 3xx status");
            return;
        }
        res.set_redirect(to, status);
    });
}

void add_setting_routes(httplib::Server& srv, Service& svc) {
    srv.Get("/admin/config",
            [&svc](const Req&, Res& res) { reply_json(res, 200, svc.settings.get().to_json()); });
    srv.Post("/admin/config", with_body([&svc](const Req&, Res& res, const json& body) {
                 // The patch must come before the poke: workers woken earlier would read the old
                 // hold and go back to sleep. Clips already queued keep the other settings they
                 // were submitted with.
                 const Options now = svc.settings.patch(body);
                 svc.processor.poke();
                 reply_json(res, 200, now.to_json());
             }));
    srv.Post("/admin/clock", with_body([&svc](const Req&, Res& res, const json& body) {
                 // Whole numbers and fractions both pass; true and quoted numbers do not.
                 if (!body.contains("advance_s") || !body["advance_s"].is_number())
                     throw std::invalid_argument("advance_s must be a number of seconds");
                 svc.clock.advance(body["advance_s"].get<double>());
                 reply_json(res, 200, {{"ok", true}});
             }));
}

void add_account_admin_routes(httplib::Server& srv, Service& svc) {
    srv.Get("/admin/devices", [&svc](const Req&, Res& res) {
        json list = json::array();
        for (const Device& d : svc.store.devices()) {
            json r = d.record();
            r["revoked"] = d.revoked;
            list.push_back(r);
        }
        reply_json(res, 200, {{"devices", list}});
    });
    srv.Post("/admin/devices", with_body([&svc](const Req&, Res& res, const json& body) {
                 const Options opts = svc.settings.get();
                 // Makes a device without going through a code and its approval, so a test can
                 // start with one in place. With an empty body the login comes from the settings
                 // and the name is "test device".
                 const Device d = svc.store.create_device(text_field(body, "login", opts.login),
                                                          text_field(body, "name", "test device"));
                 reply_json(res, 201, d.record());
             }));
    // The pattern takes letters, digits and underscores only; an id with other characters matches
    // no route here and does not reach revoke_device.
    srv.Post(R"(/admin/devices/([A-Za-z0-9_]+)/revoke)", [&svc](const Req& req, Res& res) {
        if (!svc.store.revoke_device(req.matches[1].str())) {
            reply_error(res, 404, "no such device");
            return;
        }
        reply_json(res, 200, {{"ok", true}});
    });
    srv.Get("/admin/codes", [&svc](const Req&, Res& res) {
        json list = json::array();
        // Read once, so the codes in the list are all measured against the same moment.
        const double now = svc.clock.now();
        for (const DeviceCode& c : svc.store.codes())
            list.push_back(code_json(c, now));
        reply_json(res, 200, {{"codes", list}});
    });
    // The two routes differ only in this flag, which the handler captures by value because the
    // loop variable is gone by the time a request comes.
    for (const bool approve : {true, false}) {
        srv.Post(approve ? "/admin/approve" : "/admin/deny",
                 with_body([&svc, approve](const Req&, Res& res, const json& body) {
                     const std::string code = text_field(body, "user_code", "");
                     const std::string login = text_field(body, "login", svc.settings.get().login);
                     if (!svc.store.decide_code(code, approve, login)) {
                         reply_error(res, 404, "no pending code " + code);
                         return;
                     }
                     reply_json(res, 200, {{"ok", true}});
                 }));
    }
    srv.Post("/admin/usage", with_body([&svc](const Req&, Res& res, const json& body) {
                 // Unlike login, used has no default, so it is checked by hand; 10.5 and "10" both
                 // get a 400.
                 if (!body.contains("used") || !body["used"].is_number_integer())
                     throw std::invalid_argument("used must be an integer");
                 svc.store.set_usage(text_field(body, "login", svc.settings.get().login),
                                     body["used"].get<int>());
                 reply_json(res, 200, {{"ok", true}});
             }));
}

void add_chat_admin_routes(httplib::Server& srv, Service& svc) {
    srv.Post("/admin/triggers", with_body([&svc](const Req&, Res& res, const json& body) {
                 const std::string login = text_field(body, "login", svc.settings.get().login);
                 const std::string by = text_field(body, "by", "a_moderator");
                 // A count of 0 or less makes no trigger and answers with an empty list; a missing
                 // one means 1.
                 const int count = body.value("count", 1);
                 json made = json::array();
                 for (int i = 0; i < count; ++i) {
                     const Trigger t = svc.store.add_trigger(login, by);
                     made.push_back({{"id", t.id}, {"by", t.by}, {"at", t.at}});
                 }
                 reply_json(res, 201, {{"triggers", made}});
             }));
    // Sets any chat field directly, including those only the service decides.
    srv.Post("/admin/chat", with_body([&svc](const Req&, Res& res, const json& body) {
                 const std::string login = text_field(body, "login", svc.settings.get().login);
                 // Starts from the stored values, so fields left out keep them. Unlike chat_post,
                 // this checks types but not ranges. set_chat comes last, so a field of the wrong
                 // type throws first and leaves the stored command as it was.
                 ChatCommand c = svc.store.chat(login);
                 c.command = text_field(body, "command", c.command);
                 c.enabled = body.value("enabled", c.enabled);
                 c.granted = body.value("granted", c.granted);
                 c.cooldown_s = body.value("cooldown_s", c.cooldown_s);
                 c.per_stream_cap = body.value("per_stream_cap", c.per_stream_cap);
                 c.stream_count = body.value("stream_count", c.stream_count);
                 svc.store.set_chat(login, c);
                 reply_json(res, 200, {{"ok", true}});
             }));
}

void add_clip_admin_routes(httplib::Server& srv, Service& svc) {
    srv.Get("/admin/clips", [&svc](const Req&, Res& res) {
        json list = json::array();
        for (const Clip& c : svc.store.clips())
            list.push_back(clip_json(c));
        reply_json(res, 200, {{"clips", list}});
    });
    // Ids here may contain a hyphen, which the device route above does not accept.
    srv.Get(R"(/admin/clips/([A-Za-z0-9_\-]+))", [&svc](const Req& req, Res& res) {
        const auto clip = svc.store.clip(req.matches[1].str());
        if (!clip) {
            reply_error(res, 404, "no such clip");
            return;
        }
        reply_json(res, 200, clip_json(*clip));
    });
}

} // namespace

// The handlers keep svc by reference, so it must outlive srv. The order of the groups does not
// matter, as no two of their patterns match the same method and path.
void add_admin_routes(httplib::Server& srv, Service& svc) {
    add_traffic_routes(srv, svc);
    add_setting_routes(srv, svc);
    add_account_admin_routes(srv, svc);
    add_chat_admin_routes(srv, svc);
    add_clip_admin_routes(srv, svc);
}

} // namespace refsvc
