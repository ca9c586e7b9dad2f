// The account as the client sees it: its choices and limits, the chat command and
// the chat triggers that moderators' commands produce.
#include "http_util.hpp"

namespace refsvc {

using nlohmann::json;

namespace {

// The reply shape shared by reading and changing the command; ok is true here, and chat_post
// overwrites it when it refuses a change.
json chat_json(Service& svc, const httplib::Request& req, const ChatCommand& c) {
    return {{"command", c.command},
            {"enabled", c.enabled},
            {"cooldown_s", c.cooldown_s},
            {"per_stream_cap", c.per_stream_cap},
            {"granted", c.granted},
            {"consent_url", link(svc, req, "/consent", svc.settings.get().absolute_urls)},
            {"stream_count", c.stream_count},
            {"ok", true}};
}

// Merges the known fields of `patch` into `chat`; gives an error text for a bad value.
std::string merge_chat(ChatCommand& chat, const json& patch) {
    // Fields are merged one by one, so a bad value can leave earlier ones already changed; the
    // caller must pass a copy and drop it on error. The JSON library walks keys in sorted order:
    // with a good "command" and a "cooldown_s" of -1, the command has changed by the time the
    // error is returned.
    for (const auto& [key, v] : patch.items()) {
        if (key == "command") {
            if (!v.is_string())
                return "command must be a string";
            const std::string cmd = v.get<std::string>();
            if (cmd.empty() || cmd.size() > 32 || cmd.find_first_of(" \t\r\n") != std::string::npos)
                return "command must be one word of at most 32 characters";
            chat.command = cmd;
        } else if (key == "enabled") {
            if (!v.is_boolean())
                return "enabled must be true or false";
            chat.enabled = v.get<bool>();
        } else if (key == "cooldown_s" || key == "per_stream_cap") {
            // Fractions such as 60.0 are not integers to the JSON library and are refused; both
            // ends of the range, 0 and 86400, pass.
            if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
                v.get<std::int64_t>() > 86400)
                return key + " must be a whole number from 0 to 86400";
            (key == "cooldown_s" ? chat.cooldown_s : chat.per_stream_cap) = v.get<std::int64_t>();
        }
        // Anything else (including "granted", which only the consent page sets) is ignored.
    }
    return {};
}

void me(Service& svc, const httplib::Request& req, httplib::Response& res) {
    // An empty result ends the handler without a reply of its own; the answer is whatever
    // authenticate left in res. The other handlers here do the same.
    const auto device = authenticate(svc, req, res);
    if (!device)
        return;
    const Options opts = svc.settings.get();
    // Limits and default choices come from the service settings, whoever asks; the usage is looked
    // up by login, so devices sharing a login see one count.
    const Account account = svc.store.account(device->login);
    reply_json(res, 200,
               {{"login", device->login},
                {"device_id", device->id},
                {"layout", opts.default_layout},
                {"style", opts.default_style},
                {"font", opts.default_font},
                {"layouts", opts.layouts},
                {"styles", opts.styles},
                {"fonts", opts.fonts},
                {"limits", {{"max_bytes", opts.max_bytes}, {"monthly_limit", opts.monthly_limit}}},
                {"used_this_month", account.used_this_month}});
}

void chat_get(Service& svc, const httplib::Request& req, httplib::Response& res) {
    const auto device = authenticate(svc, req, res);
    if (!device)
        return;
    reply_json(res, 200, chat_json(svc, req, svc.store.chat(device->login)));
}

void chat_post(Service& svc, const httplib::Request& req, httplib::Response& res) {
    const auto device = authenticate(svc, req, res);
    if (!device)
        return;
    const auto body = json_body(req, res);
    if (!body)
        return;
    // A working copy: nothing is stored until the whole patch has passed.
    ChatCommand chat = svc.store.chat(device->login);
    const std::string error = merge_chat(chat, *body);
    if (!error.empty()) {
        // The stored command is read again for the refusal, because chat may hold part of the
        // patch; the client gets the stored values beside the error.
        json reply = chat_json(svc, req, svc.store.chat(device->login));
        reply["ok"] = false;
        reply["error"] = error;
        reply_json(res, 400, reply);
        return;
    }
    svc.store.set_chat(device->login, chat);
    reply_json(res, 200, chat_json(svc, req, chat));
}

void triggers(Service& svc, const httplib::Request& req, httplib::Response& res) {
    const auto device = authenticate(svc, req, res);
    if (!device)
        return;
    // Starts as an array so that having no triggers gives [] and not null.
    json list = json::array();
    for (const Trigger& t : svc.store.take_triggers(device->login))
        list.push_back({{"id", t.id}, {"by", t.by}, {"at", t.at}});
    reply_json(res, 200, {{"triggers", list}});
}

} // namespace

// The handlers hold svc by reference, so it must outlive srv.
void add_account_routes(httplib::Server& srv, Service& svc) {
    srv.Get("/api/addon/me",
            [&svc](const httplib::Request& req, httplib::Response& res) { me(svc, req, res); });
    srv.Get("/api/addon/chat-command", [&svc](const httplib::Request& req, httplib::Response& res) {
        chat_get(svc, req, res);
    });
    srv.Post(
        "/api/addon/chat-command",
        [&svc](const httplib::Request& req, httplib::Response& res) { chat_post(svc, req, res); });
    srv.Get("/api/addon/triggers", [&svc](const httplib::Request& req, httplib::Response& res) {
        triggers(svc, req, res);
    });
}

} // namespace refsvc
