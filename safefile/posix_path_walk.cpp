// Finding the file a path names, one part at a time, through descriptors of the directories
// reached so far: what we look at is what we then use, and a symbolic link is followed only where
// someone who could have changed the file anyway put it (see InputFile::open).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "safefile/platform.h"
#include "safefile/posix_host.h"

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

namespace host {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one resolution
// A file smaller than this is read in a few calls: telling the kernel how is not worth one.
constexpr off_t kReadAheadWorthIt = 1024 * 1024;

// The directory reached so far, as a path for messages: exact where no link was followed.
struct ShownPath {
    bool absolute = false;
    std::vector<std::string> parts;

    void enter(const std::string& part) {
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
    }
    // With its final separator, so that a name can follow it directly.
    std::string prefix() const {
        std::string text = absolute ? "/" : "";
        for (const std::string& part : parts) {
            text += part;
            text += '/';
        }
        return text;
    }
};

// Pushes the parts of `path` so that the first part is taken first.
void push_parts(const std::string& path, std::vector<std::string>& todo) {
    std::size_t end = path.size();
    while (end > 0) {
        std::size_t start = path.rfind('/', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        if (end > start) {
            todo.push_back(path.substr(start, end - start));
        }
        end = start == 0 ? 0 : start - 1;
    }
}

bool read_link(int link_fd, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        // an O_PATH descriptor of the link itself, read with an empty name
        const ssize_t length = readlinkat(link_fd, "", buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

UniqueHandle open_directory(const char* path) {
    return UniqueHandle(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A link that has more than one name may have been linked here by anyone who may write this
// directory, whoever made it: only one of ours, in a directory that nobody else may write (an
// access control list that lets others write shows in the group bits), is known to be where
// we put it.
bool placed_by_us(const struct stat& link, int directory) {
    if (link.st_nlink <= 1) {
        return true;
    }
    struct stat dir;
    return link.st_uid == geteuid() && fstat(directory, &dir) == 0 && dir.st_uid == geteuid() &&
           (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether a link of `owner` may lead to a file of `file_owner`: its owner could have changed
// that file anyway, or is us or root.
bool owner_trusted(uid_t owner, uid_t file_owner) {
    return owner == geteuid() || owner == 0 || owner == file_owner;
}

}  // namespace

OpenStatus open_input(const std::string& path, UniqueHandle& file, Directory& dir,
                      std::string& name, FileIdentity& identity, FileVersion& version,
                      bool& dangling) {
    dangling = false;
    // the kernel would refuse such a path; so do we, though we walk it a part at a time
    if (path.empty() || path.size() >= PATH_MAX) {
        errno = path.empty() ? ENOENT : ENAMETOOLONG;
        return OpenStatus::cannot_open;
    }
    std::vector<std::string> todo;
    push_parts(path, todo);
    if (path.back() == '/') {
        todo.insert(todo.begin(), ".");  // only a directory can be meant
    }
    ShownPath shown;
    shown.absolute = path[0] == '/';
    UniqueHandle current = open_directory(shown.absolute ? "/" : ".");
    if (!current.is_open()) {
        return OpenStatus::cannot_open;
    }
    std::vector<uid_t> link_owners;
    bool links_placed_by_us = true;
    // from the moment the name itself, not a directory on its way, is a link
    bool resolving_named_link = false;
    int links = 0;
    int replaced_meanwhile = 0;
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        const bool last = todo.empty();
        const int at = fd_of(current.get());
        if (part == "." || part == "..") {
            if (last) {
                return OpenStatus::not_regular;  // a directory
            }
            if (part == "..") {
                current.reset(openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!current.is_open()) {
                    return OpenStatus::cannot_open;
                }
                shown.enter(part);
            }
            continue;
        }
        // O_PATH with O_NOFOLLOW gives the link itself: what we look at is what we then use
        UniqueHandle step(openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!step.is_open() || fstat(fd_of(step.get()), &st) != 0) {
            dangling = resolving_named_link && errno == ENOENT;
            return OpenStatus::cannot_open;
        }
        if (S_ISLNK(st.st_mode)) {
            resolving_named_link = resolving_named_link || last;
            std::string target;
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return OpenStatus::cannot_open;
            }
            if (!read_link(fd_of(step.get()), target) || target.empty()) {
                return OpenStatus::cannot_open;
            }
            link_owners.push_back(st.st_uid);
            links_placed_by_us = links_placed_by_us && placed_by_us(st, at);
            if (last && target.back() == '/') {
                todo.push_back(".");
            }
            push_parts(target, todo);
            if (target[0] == '/') {
                current = open_directory("/");
                if (!current.is_open()) {
                    return OpenStatus::cannot_open;
                }
                shown = ShownPath{true, {}};
            }
            continue;
        }
        if (!last) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                dangling = resolving_named_link;
                return OpenStatus::cannot_open;
            }
            current = std::move(step);
            shown.enter(part);
            continue;
        }
        for (uid_t owner : link_owners) {
            if (!owner_trusted(owner, st.st_uid)) {
                return OpenStatus::untrusted_link;
            }
        }
        if (!links_placed_by_us) {
            return OpenStatus::untrusted_link;
        }
        if (!S_ISREG(st.st_mode)) {
            return OpenStatus::not_regular;
        }
        // O_NONBLOCK: a FIFO put there since the look above must not make us wait for a writer
        UniqueHandle input(
            openat(at, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened;
        if (!input.is_open() || fstat(fd_of(input.get()), &opened) != 0) {
            return OpenStatus::cannot_open;
        }
        if (identity_from(opened) != identity_from(st)) {
            // replaced since the look, by a run like ours: look again
            if (++replaced_meanwhile > kMaxLinks) {
                return OpenStatus::cannot_open;
            }
            todo.push_back(part);
            continue;
        }
        // O_NONBLOCK stays: the reads of a regular file take no notice of it
        const int fd = fd_of(input.get());
        if (opened.st_size >= kReadAheadWorthIt) {
            // a hint: the reads are the same without it
            posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        if (links == 0) {
            // as the user named it, without the file's own name
            const std::size_t slash = path.rfind('/');
            dir.path = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        } else {
            dir.path = shown.prefix();
        }
        struct stat directory;
        if (!version_of(input.get(), version) || fstat(at, &directory) != 0) {
            return OpenStatus::cannot_open;
        }
        dir.identity = identity_from(directory);
        name = part;
        identity = identity_from(opened);
        file = std::move(input);
        dir.handle = std::move(current);
        return OpenStatus::ok;
    }
    return OpenStatus::cannot_open;
}

std::size_t max_name_length() {
    return NAME_MAX;
}

std::size_t max_path_length() {
    return static_cast<std::size_t>(-1);  // names are taken relative to the directory
}

}  // namespace host
}  // namespace voxa
