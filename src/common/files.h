#pragma once
// Plain file access for the core. The implementation is the system layer
// (src/platform/posix on Linux); failures carry the system error text.

#include <cstddef>
#include <string>

#include "common/result.h"

namespace nim {

// The system's message for an error code, trailing white space removed, then
// " (os error N)": "Permission denied (os error 13)".
std::string system_error_text(int code);

// Creates the folder and every missing parent with mode 0700. Fails with the system error text.
Status create_directories(const std::string& path);
// create_directories, then narrows the folder itself to 0700 when it is ours and wider
// (the owner's secrets live in it). A link in its place is left alone.
Status create_private_directory(const std::string& path);
// Reads the whole file. Fails with the system error text.
Result<std::string> read_file(const std::string& path);
// Reads the whole file only when it is a regular file (a link to one included) of at most
// `max_bytes`; a FIFO, a device or a folder fails at once, without blocking or reading it.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes);
// Replaces the file's whole content atomically: a temporary file beside it, created
// exclusively under an unpredictable name (mode 0600, never through a link), is written in
// full, synced and renamed over the path, so a reader sees either the old or the new
// content. A regular file at the path that we may not write fails with the system error
// text, and its content is kept.
Status replace_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

}  // namespace nim
