#pragma once

#include "kestrune/client.hpp"

#include <algorithm>
#include <filesystem>

namespace kestrune::cli {

struct RecentList {
    std::filesystem::path folder;
    json items = json::array();
};

// The newest finished videos in "formatted", newest first.
RecentList recent(const Kestrune& client, std::size_t count = 10);

} // namespace kestrune::cli
