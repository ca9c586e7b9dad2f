#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace kestrune::platform {

// Writes `content` to a temporary file beside `target` and renames it over the
// target, so a reader meets either the old or the new file, never a half one.
// `owner_only` gives a new file the permission bits 0600; an existing target
// keeps its own permissions.
void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       bool owner_only);

// Creates `path` only when nothing exists there (exclusive create), so two
// processes choosing a name at once cannot both take it. True when created.
bool create_exclusive(const std::filesystem::path& path);

// Copies `source` over `target`, replacing what is there (a reserved empty
// file, a partial trim).
void copy_file_replacing(const std::filesystem::path& source,
                         const std::filesystem::path& target);

// Marks a folder hidden where the platform has such a flag (Windows); no-op elsewhere.
void hide_folder(const std::filesystem::path& folder);

} // namespace kestrune::platform
