/*
 * Drops the client's link, then reports it; if unlink() throws, no "unlinked" event goes out.
 */
#include "commands.hpp"
#include "events.hpp"

namespace kestrune::cli {

int cmd_unlink(HelperContext& ctx) {
    ctx.client.unlink();
    emit(json{{"event", "unlinked"}});
    return 0;
}

} // namespace kestrune::cli
