// What the POSIX host's files share. Private to safefile/.
#pragma once

#include <sys/stat.h>

#include "safefile/host.h"

namespace voxa::host {

inline int fd_of(Handle handle) {
    return static_cast<int>(handle);
}

inline FileIdentity identity_from(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::int64_t nanoseconds(const struct timespec& time);

inline void describe(const struct stat& st, FileVersion& version, FileOwnership& ownership) {
    version.size = static_cast<std::uint64_t>(st.st_size);
    version.modified_ns = nanoseconds(st.st_mtim);
    version.changed_ns = nanoseconds(st.st_ctim);
    ownership.owner = st.st_uid;
    ownership.group = st.st_gid;
    ownership.mode = st.st_mode & 07777;
}

// Some file systems (FAT through FUSE) answer a write on a full volume with another error: a
// volume with no block left is full, whatever the error said.
int space_error_or(int fd, int error);

// Errors that mean the file system cannot do or store what was asked, not that it failed.
bool is_unsupported(int error);

}  // namespace voxa::host
