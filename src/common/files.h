#pragma once
// Plain file access for the core. The implementation is the system layer
// (src/platform/posix on Linux); failures carry the system error text.

#include <string>

#include "common/result.h"

namespace nim {

// The system's message for an error code, trailing white space removed, then
// " (os error N)": "Permission denied (os error 13)".
std::string system_error_text(int code);

// Creates the folder and every missing parent with mode 0700. Fails with the system error text.
Status create_directories(const std::string& path);
// Reads the whole file. Fails with the system error text.
Result<std::string> read_file(const std::string& path);
// Replaces the file's whole content atomically: a temporary file beside it (mode 0600)
// is written in full, synced and renamed over the path, so a reader sees either the old
// or the new content. A path that exists but cannot be written fails with the system
// error text of opening it for writing, and its content is kept.
Status replace_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

}  // namespace nim
