// Not built yet: reports so instead of pretending to work.
#include "commands.hpp"
#include "events.hpp"

namespace kestrune::cli {

int cmd_link(HelperContext&) {
    emit(json{{"event", "error"}, {"error", "helper error: --link is not built yet"}});
    return 1;
}

} // namespace kestrune::cli
