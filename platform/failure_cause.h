// Why a call to the host failed, as a value: the file layer and the standard streams report it,
// the message layer (messages/) words it.
#pragma once

#include <cstddef>

namespace voxa {

// Why a file could not be opened or made, where that is not what the message already says: a
// missing file needs no more words, a full table of open files does.
enum class FailureCause {
    none,
    too_many_open_files,
    no_inode_left,
    no_space_left,
    quota_exceeded,
    path_too_long,
    permission_denied,
    too_many_links,
    read_only_file_system,
    input_output_error,
    out_of_memory,
    file_in_use,       // a sharing violation or a lock: another program holds the file
    dangling_link,     // the name is a symbolic link to nothing: the file it names is not there
    new_file_changed,  // another program wrote into our named new file, which others may open
};
inline constexpr int kFailureCauseCount = static_cast<int>(FailureCause::new_file_changed) + 1;

// A host's error code and the cause it tells; a table of them says how a host's errors read.
struct ErrorCause {
    int error;
    FailureCause cause;
};
template <std::size_t N>
FailureCause cause_in(const ErrorCause (&table)[N], int error) {
    for (const ErrorCause& known : table) {
        if (known.error == error) {
            return known.cause;
        }
    }
    return FailureCause::none;  // missing, or nothing more to say
}

// The cause of what a call of the C library, a standard stream's read or write among them, left
// in errno.
FailureCause stream_failure_cause(int error);

}  // namespace voxa
