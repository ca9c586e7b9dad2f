#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::platform {

// Replaces many small files at the cost of one flush to the disk instead of
// one per file. stage() keeps a new version in memory; commit() writes each to
// a temporary file beside its target, makes all of them durable at once
// (syncfs on Linux; elsewhere each file is flushed as it is written), then
// renames each over its target and flushes the folders, so the renames last
// too. A target is only ever its old or its new complete version, even after
// a power cut: a new version is on the disk before the rename that makes it
// current. Until commit() every target keeps its old version; a process ended
// during one leaves the old or the new versions (and temporary files).
class BatchedReplace {
  public:
    BatchedReplace() = default;
    BatchedReplace(const BatchedReplace&) = delete;
    BatchedReplace& operator=(const BatchedReplace&) = delete;

    // The new version of `target` (which keeps its permission bits). With a
    // `spare` (a name beside the target), the old version is not deleted but
    // kept under that name on Linux, and the next replace that names the same
    // spare writes over it: replacing a version then frees no disk block,
    // which some disks make wait (ext4 mounted with discard and without a
    // journal trims each freed block before the call returns). The caller
    // keeps others from using the same spare at the same time.
    void stage(const std::filesystem::path& target, std::string_view content,
               std::optional<std::filesystem::path> spare = std::nullopt);

    // How many versions wait for commit().
    std::size_t staged() const { return staged_.size(); }

    // Makes the staged versions current. Throws filesystem_error when they
    // could not be made durable (no target is replaced then) or one could
    // not be written or renamed (that target keeps its old version, the
    // others are replaced). Nothing is staged afterwards, whatever happened.
    void commit();

    // Forgets the staged versions; the targets stay as they are.
    void drop() noexcept;

  private:
    struct Staged {
        std::filesystem::path target;
        std::string content;
        std::optional<std::filesystem::path> spare;
    };
    std::vector<Staged> staged_;
};

} // namespace kestrune::platform
