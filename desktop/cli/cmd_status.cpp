#include "commands.hpp"
#include "events.hpp"
#include "kestrune/errors.hpp"

namespace kestrune::cli {

int cmd_status(HelperContext& ctx) {
    // The account is asked for first: a token kept in the keyring is then
    // read while the request connects. Without a token here it fails at once,
    // before anything is sent.
    json account;
    try {
        account = ctx.client.me();
    } catch (const ApiError& error) {
        if (error.status() == 401) {
            if (!ctx.client.linked()) {
                emit(json{{"event", "status"}, {"linked", false}});
                return 0;
            }
            // The link was revoked at the service: forget it here too.
            ctx.client.unlink();
            emit(json{{"event", "status"}, {"linked", false}, {"error", "revoked"}});
            return 0;
        }
        ctx.log.info("status: {}", error.what());
        account = nullptr;
    } catch (const std::exception& error) {
        ctx.log.info("status: offline ({})", error.what());
        account = nullptr;
    }
    if (!account.is_object()) {
        const auto record = ctx.client.linked();
        if (!record) {
            emit(json{{"event", "status"}, {"linked", false}});
            return 0;
        }
        emit(json{{"event", "status"},
                  {"linked", true},
                  {"login", member_or_null(*record, "login")},
                  {"offline", true}});
        return 0;
    }
    json event{{"event", "status"}, {"linked", true}};
    for (const char* key :
         {"login", "layout", "style", "font", "layouts", "styles", "fonts", "limits"}) {
        event[key] = member_or_null(account, key);
    }
    emit(event);
    return 0;
}

} // namespace kestrune::cli
