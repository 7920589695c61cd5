// The POSIX host's part of platform.h; the rest of it is inline there.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/failure_cause.h"
#include "platform/platform.h"

namespace voxa {

bool path_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string running_program_path() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) {
            return "";
        }
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

namespace {

// EAGAIN and EWOULDBLOCK are one value here: a lease or a lock of another program.
constexpr ErrorCause kErrorCauses[] = {
    {EMFILE, FailureCause::too_many_open_files},  {ENFILE, FailureCause::too_many_open_files},
    {ENOSPC, FailureCause::no_space_left},        {EDQUOT, FailureCause::quota_exceeded},
    {ENAMETOOLONG, FailureCause::path_too_long},  {EACCES, FailureCause::permission_denied},
    {EPERM, FailureCause::permission_denied},     {ELOOP, FailureCause::too_many_links},
    {EROFS, FailureCause::read_only_file_system}, {EIO, FailureCause::input_output_error},
    {EWOULDBLOCK, FailureCause::file_in_use},     {ENOMEM, FailureCause::out_of_memory},
};

}  // namespace

FailureCause stream_failure_cause(int error) {
    return cause_in(kErrorCauses, error);
}

}  // namespace voxa
