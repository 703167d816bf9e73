// Files the user owns (kubeconfigs, ~/.aws files): written so that a reader
// or a crash never sees half a file, and read with a size cap.
//
// Thread-safe in the sense of the file system: two concurrent writers of one
// path each leave a whole file (the last rename wins).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace halcyra {

// Replaces the file at `path` with `bytes`:
//   - a temporary file is made in the same folder (O_EXCL, mode 0600 while
//     written), written, fsync'ed, given the mode of the file it replaces (or
//     `default_mode` for a new file; 0600 suits secret-bearing files), and
//     renamed over the target; then the folder is fsync'ed;
//   - when `path` is a symlink, the file it points to is replaced and the
//     link stays;
//   - on any failure the original file is untouched and the temporary file
//     is removed.
// Errors read "open PATH: <reason>", "write PATH: <reason>", ...
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t default_mode = 0600);

// Reads the whole file when it holds at most `max_bytes`. A missing file is
// kind kNotFound ("open PATH: no such file or directory"); a larger one fails
// with kind kInvalid. Only a regular file is read, and opening never waits:
// a directory fails "read PATH: is a directory", a FIFO, a terminal, a socket
// or another device "open PATH: not a regular file" (kind kInvalid) or the
// error of opening it.
Result<std::string> ReadFileLimited(const std::string& path, size_t max_bytes);

}  // namespace halcyra
