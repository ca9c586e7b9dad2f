#pragma once

#include "helper.hpp"

namespace kestrune::cli {

// One handler per command; each emits its events and gives the exit code.
int cmd_unlink(HelperContext& ctx);
int cmd_status(HelperContext& ctx);
int cmd_recent(HelperContext& ctx);
int cmd_preview(HelperContext& ctx);
int cmd_chat(HelperContext& ctx);
int cmd_poll_triggers(HelperContext& ctx);
int cmd_process(HelperContext& ctx);
int cmd_selftest(HelperContext& ctx);
int cmd_link(HelperContext& ctx);
int cmd_check_update(HelperContext& ctx);
int cmd_download_update(HelperContext& ctx);
int cmd_install_update(HelperContext& ctx);

} // namespace kestrune::cli
