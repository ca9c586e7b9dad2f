// --chat-get, --chat-set and --poll-triggers: small authenticated requests
// that share one way of reporting failures.
#include "commands.hpp"
#include "events.hpp"
#include "kestrune/errors.hpp"

namespace kestrune::cli {
namespace {

// Emits one failure event under the command's own name and returns the exit code 1. An ApiError is
// told with the service's own details; other exceptions are told as offline, with their kind in
// the text.
int report_failure(const std::string& name, const std::exception& failure) {
    if (const auto* api = dynamic_cast<const ApiError*>(&failure)) {
        const json body = api->body().is_object() ? api->body() : json::object();
        const auto error = body.find("error");
        // A missing, null or empty "error" carries no message, so the status stands in for it, as
        // in "HTTP 502". A string is cut to message length, and another JSON type goes out
        // unchanged.
        const bool has_text = error != body.end() && !error->is_null() &&
                              !(error->is_string() && error->get_ref<const std::string&>().empty());
        json event{{"event", name},
                   {"ok", false},
                   {"error", !has_text            ? json("HTTP " + std::to_string(api->status()))
                             : error->is_string() ? json(cut_message(error->get<std::string>()))
                                                  : *error},
                   {"relink", api->status() == 401}};
        // Further fields of the body are handed on, but the four set above win. A body of {"ok":
        // true, "wait": 5} adds "wait" and leaves "ok" false.
        for (const auto& [key, value] : body.items()) {
            if (key != "event" && key != "ok" && key != "error" && key != "relink") {
                event[key] = value;
            }
        }
        emit(event);
        return 1;
    }
    emit(json{{"event", name},
              {"ok", false},
              {"offline", true},
              {"error", "Offline (" + failure_kind(failure) + ")"}});
    return 1;
}

} // namespace

// Serves both chat commands: they differ only in whether a body is passed to chat_command, and the
// reply is told the same way.
int cmd_chat(HelperContext& ctx) {
    try {
        std::optional<json> body;
        if (ctx.args.command == "--chat-set") {
            json value = json::parse(*ctx.args.value);
            // A JSON null is allowed and leaves body empty, so --chat-set null makes the same call
            // as --chat-get. An object becomes the body; an array such as [1] throws and ends in
            // the catch below with exit code 1.
            if (!value.is_null() && !value.is_object()) {
                throw DecodeError("--chat-set needs a JSON object");
            }
            if (value.is_object()) {
                body = std::move(value);
            }
        }
        json reply = ctx.client.chat_command(body);
        json event{{"event", "chat"}};
        if (reply.is_object()) {
            for (auto& [key, value] : reply.items()) {
                // The event's name is the helper's, never the service's.
                if (key != "event") {
                    event[key] = value;
                }
            }
            // The reader gets the consent address after the client's absolute() has processed it;
            // a value that is not a string is left as it came.
            const auto consent = event.find("consent_url");
            if (consent != event.end() && consent->is_string()) {
                *consent = ctx.client.absolute(consent->get<std::string>());
            }
        }
        emit(event);
        return 0;
    } catch (const std::exception& failure) {
        ctx.log.info("chat failed: {}", failure.what());
        return report_failure("chat", failure);
    }
}

int cmd_poll_triggers(HelperContext& ctx) {
    try {
        const json reply = ctx.client.triggers();
        json triggers = member_or_null(reply, "triggers");
        // The reader can rely on an array: a "triggers" value that is null or of another type is
        // told as an empty list, with exit code 0.
        if (!triggers.is_array()) {
            triggers = json::array();
        }
        emit(json{{"event", "triggers"}, {"triggers", triggers}});
        return 0;
    } catch (const std::exception& failure) {
        ctx.log.info("triggers failed: {}", failure.what());
        return report_failure("triggers", failure);
    }
}

} // namespace kestrune::cli
