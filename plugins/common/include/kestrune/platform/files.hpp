#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

// Writes `content` to a temporary file beside `target`, flushes it to the disk
// and renames it over the target, so a reader meets either the old or the new
// file, never a half one, even after a power cut. `owner_only` gives a new
// file the permission bits 0600; an existing target keeps its own permissions.
void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       bool owner_only);

// Puts a folder's entries (a rename or a new name in it) on the disk, so they
// outlast a power cut. Does nothing on Windows. Throws filesystem_error.
void flush_folder(const std::filesystem::path& folder);

// The steps by which written data reaches the disk, in the order a test sees them.
enum class DiskStep {
    flush_file,   // a new file's data is on the disk (write_new_file with `flush`)
    replace,      // a file was renamed over its target (write_file_atomic)
    flush_folder, // a folder's entries are on the disk (flush_folder)
};
// Test seam: `observer` (or nobody, for nullptr) is told of each step as it
// is done, on the thread that does it.
using DiskStepObserver = void (*)(DiskStep step, const std::filesystem::path& path);
void set_disk_step_observer(DiskStepObserver observer);

// The hidden name beside `file` made of its own name and `suffix`
// ("folder/.name<suffix>"), as lock files, spares and temporary files are named.
std::filesystem::path hidden_beside(const std::filesystem::path& file, std::string_view suffix);

// A fresh name for a temporary file beside `target`: hidden, the target's name,
// a random part and ".tmp", so it never ends in the target's own extension.
std::filesystem::path temp_name_beside(const std::filesystem::path& target);

// Creates the new file `path` (nothing may exist there) holding `content`, with
// the permission bits of `like` when that exists, else 0600 when `owner_only`,
// else 0644. With `flush` its data is on the disk when this returns. On a
// failure nothing is left at `path` and filesystem_error is thrown.
void write_new_file(const std::filesystem::path& path, std::string_view content,
                    const std::filesystem::path& like, bool owner_only, bool flush);

// Creates `path` only when nothing exists there (exclusive create), so two
// processes choosing a name at once cannot both take it. True when created.
bool create_exclusive(const std::filesystem::path& path);

// Creates a new file for writing ("wb") under a name where nothing exists:
// never through a link planted at the name, never into an existing file.
// Throws filesystem_error (EEXIST when the name is taken).
std::FILE* create_new_file(const std::filesystem::path& path);

// Opens a file for appending, creating it; refuses (nullptr) when the name
// is a symbolic link or not a regular file.
std::FILE* open_for_append(const std::filesystem::path& path);

// The whole content of a regular file of at most `max_bytes`; nothing when
// the file is absent, is not a regular file (a FIFO is opened without
// blocking and refused), cannot be read or is larger.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes);

// Copies `source` over `target`, replacing what is there (a reserved empty
// file, a partial trim). The copy is never read-only, whatever the source is.
void copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Puts what was written to the file on the disk, so it outlasts a power cut
// (fsync; FlushFileBuffers on Windows). Throws filesystem_error.
void flush_file(const std::filesystem::path& path);

// Gives `target` the times of `source`: access and modification time to the
// nanosecond where the system keeps them (a failure there is ignored, like a
// copy tool's "keep times"), else the modification time.
void copy_file_times(const std::filesystem::path& source, const std::filesystem::path& target);

// Opens `path` to read bytes; nullptr (errno set) when it cannot. Takes any
// name the platform does, not only those of the ANSI code page.
std::FILE* open_for_reading(const std::filesystem::path& path);
// The size of a file opened so; throws filesystem_error (naming `path`) when
// it cannot be read.
std::uint64_t size_of_open(std::FILE* file, const std::filesystem::path& path);

// Which file a name leads to (never through a link) or an open file is, with
// its size and the time of its last change, to tell whether a file opened or
// read earlier is still the one under its name and unchanged. `known` is
// false where the platform cannot tell without opening the file (Windows):
// nothing then counts as the same, and callers reopen or read again.
struct FileVersion {
    bool exists = false;
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uintmax_t size = 0;
    std::int64_t changed_ns = 0; // any write, rename or change of mode moves it

    bool same_file(const FileVersion& other) const {
        return known && other.known && exists && other.exists && device == other.device &&
               inode == other.inode;
    }
    bool same_version(const FileVersion& other) const {
        return same_file(other) && size == other.size && changed_ns == other.changed_ns;
    }
};
FileVersion file_version(const std::filesystem::path& path);
FileVersion file_version(std::FILE* file);

// Marks a folder hidden where the platform has such a flag (Windows); no-op elsewhere.
void hide_folder(const std::filesystem::path& folder);

} // namespace kestrune::platform
