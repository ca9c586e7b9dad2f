#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::platform {

// Replaces many small files at the cost of one flush to the disk instead of
// one per file. stage() writes a new version to a temporary file beside its
// target; commit() makes every staged version durable at once (syncfs on
// Linux; elsewhere each file was flushed as it was staged), then renames each
// over its target and flushes the folders, so the renames last too. A target
// is only ever its old or its new complete version, even after a power cut:
// a new version is on the disk before the rename that makes it current.
// Until commit() every target keeps its old version; a process ended before
// then leaves the old versions (and its temporary files).
class BatchedReplace {
  public:
    BatchedReplace() = default;
    ~BatchedReplace(); // drops what is still staged
    BatchedReplace(const BatchedReplace&) = delete;
    BatchedReplace& operator=(const BatchedReplace&) = delete;

    // Writes the new version of `target` (which keeps its permission bits).
    // Throws filesystem_error when it cannot be written; nothing is staged then.
    void stage(const std::filesystem::path& target, std::string_view content);

    // How many versions wait for commit().
    std::size_t staged() const { return staged_.size(); }

    // Makes the staged versions current. Throws filesystem_error when they
    // could not be made durable (no target is replaced then) or a rename
    // failed (that target keeps its old version, the others are replaced).
    // Nothing is staged afterwards, whatever happened.
    void commit();

    // Removes the staged versions' temporary files; the targets stay as they are.
    void drop() noexcept;

  private:
    struct Staged {
        std::filesystem::path temp;
        std::filesystem::path target;
    };
    std::vector<Staged> staged_;
};

} // namespace kestrune::platform
