// Finding the file a path names, one part at a time, through descriptors of the directories
// reached so far: what we look at is what we then use, and a symbolic link is followed only where
// someone who could have changed the file anyway put it (see InputFile::open).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "safefile/posix_host.h"

namespace voxa {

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

// Where a resolution stands: the parts still to take, the directory reached so far, and what the
// links on the way say about trusting the file at the end.
struct Walk {
    std::vector<std::string> todo;  // the next part last
    ShownPath shown;
    SharedHandle current;
    // the directory's identity where it is known without a look: where the walk started
    std::optional<FileIdentity> current_identity;
    std::vector<uid_t> link_owners;
    bool links_placed_by_us = true;
    // from the moment the name itself, not a directory on its way, is a link
    bool resolving_named_link = false;
    int links = 0;
    int replaced_meanwhile = 0;
};

// The working directory, where a relative path starts, opened once for the whole run: the
// programs never change it, so "." stays the one they started in. "/" is opened for each path
// that starts there, which walks through directories of its own anyway.
struct StartDirectory {
    SharedHandle handle;
    FileIdentity identity;
};

bool enter_start(bool absolute, Walk& walk) {
    walk.shown = ShownPath{absolute, {}};
    if (absolute) {
        walk.current = open_directory("/");
        walk.current_identity.reset();
        return walk.current.is_open();
    }
    static StartDirectory here;
    if (!here.handle.is_open()) {
        UniqueHandle handle = open_directory(".");
        struct stat st;
        if (!handle.is_open() || fstat(fd_of(handle.get()), &st) != 0) {
            return false;
        }
        here.identity = identity_from(st);
        here.handle = std::move(handle);
    }
    walk.current = here.handle;
    walk.current_identity = here.identity;
    return true;
}

bool begin_walk(const std::string& path, Walk& walk) {
    // the kernel would refuse such a path; so do we, though we walk it a part at a time
    if (path.empty() || path.size() >= PATH_MAX) {
        errno = path.empty() ? ENOENT : ENAMETOOLONG;
        return false;
    }
    push_parts(path, walk.todo);
    if (path.back() == '/') {
        walk.todo.insert(walk.todo.begin(), ".");  // only a directory can be meant
    }
    return enter_start(path[0] == '/', walk);
}

bool enter_directory(Walk& walk, UniqueHandle&& directory, const std::string& part) {
    if (!directory.is_open()) {
        return false;
    }
    walk.current = std::move(directory);
    walk.current_identity.reset();
    walk.shown.enter(part);
    return true;
}

// Takes the link `link` (seen as `st`) in place of its name: its target's parts come next.
bool follow_link(Walk& walk, int link, const struct stat& st, bool last) {
    walk.resolving_named_link = walk.resolving_named_link || last;
    if (++walk.links > kMaxLinks) {
        errno = ELOOP;
        return false;
    }
    std::string target;
    if (!read_link(link, target)) {
        return false;
    }
    if (target.empty()) {
        errno = ENOENT;  // a link to no name leads to no file
        return false;
    }
    walk.link_owners.push_back(st.st_uid);
    walk.links_placed_by_us =
        walk.links_placed_by_us && placed_by_us(st, fd_of(walk.current.get()));
    if (last && target.back() == '/') {
        walk.todo.push_back(".");
    }
    push_parts(target, walk.todo);
    return target[0] != '/' || enter_start(true, walk);
}

OpenStatus check_trust(const Walk& walk, const struct stat& file) {
    for (uid_t owner : walk.link_owners) {
        if (!owner_trusted(owner, file.st_uid)) {
            return OpenStatus::untrusted_link;
        }
    }
    return walk.links_placed_by_us ? OpenStatus::ok : OpenStatus::untrusted_link;
}

// Opens the regular file `part` that was seen as `seen` and looks at what was opened, once:
// `retry` where another file took the name since the look.
OpenStatus open_regular(Walk& walk, const std::string& part, const struct stat& seen,
                        OpenedInput& opened, bool& retry) {
    retry = false;
    // O_NONBLOCK: a FIFO put there since the look must not make us wait for a writer; the reads
    // of a regular file take no notice of it
    UniqueHandle input(openat(fd_of(walk.current.get()), part.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!input.is_open()) {
        return OpenStatus::cannot_open;
    }
    struct stat st;
    if (fstat(fd_of(input.get()), &st) != 0) {
        return OpenStatus::cannot_open;
    }
    if (identity_from(st) != identity_from(seen)) {
        // replaced since the look, by a run like ours: look again
        retry = ++walk.replaced_meanwhile <= kMaxLinks;
        errno = 0;  // no call failed: the cause of an earlier one is not this file's
        return OpenStatus::cannot_open;
    }
    if (st.st_size >= kReadAheadWorthIt) {
        // a hint: the reads are the same without it
        posix_fadvise(fd_of(input.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    describe(st, opened.version, opened.ownership);
    opened.identity = identity_from(st);
    opened.name = part;
    opened.file = std::move(input);
    return OpenStatus::ok;
}

// The directory that holds the file opened, as the user named it where no link was followed.
bool settle_directory(Walk& walk, const std::string& path, Directory& dir) {
    if (walk.links == 0) {
        const std::size_t slash = path.rfind('/');
        dir.path = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    } else {
        dir.path = walk.shown.prefix();
    }
    if (walk.current_identity) {
        dir.identity = *walk.current_identity;
    } else {
        struct stat st;
        if (fstat(fd_of(walk.current.get()), &st) != 0) {
            return false;
        }
        dir.identity = identity_from(st);
    }
    dir.handle = std::move(walk.current);
    return true;
}

// The last part of the path, not a link: the file itself. A look by name first, so that a
// device is never opened; a link found there takes the way through its own handle.
OpenStatus open_last(Walk& walk, const std::string& path, const std::string& part,
                     const struct stat& st, OpenedInput& opened, bool& retry) {
    if (const OpenStatus trusted = check_trust(walk, st); trusted != OpenStatus::ok) {
        return trusted;
    }
    if (!S_ISREG(st.st_mode)) {
        return OpenStatus::not_regular;
    }
    const OpenStatus status = open_regular(walk, part, st, opened, retry);
    if (status != OpenStatus::ok) {
        return status;
    }
    return settle_directory(walk, path, opened.dir) ? OpenStatus::ok : OpenStatus::cannot_open;
}

// "." or "..": true where the walk goes on from there, false where it ends with `status`.
bool walk_dots(Walk& walk, const std::string& part, bool last, OpenStatus& status) {
    if (last) {
        status = OpenStatus::not_regular;  // a directory
        return false;
    }
    const int at = fd_of(walk.current.get());
    if (part == ".." &&
        !enter_directory(walk, UniqueHandle(openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)),
                         part)) {
        status = OpenStatus::cannot_open;
        return false;
    }
    return true;
}

// The last name of the path, looked at by name alone: most files are no link, and need no
// handle of their own to look at. A link is walked on from its handle, as any other part.
enum class LastName { ended, again, link };
LastName look_at_last_name(Walk& walk, const std::string& path, const std::string& part,
                           struct stat& st, OpenedInput& opened, OpenStatus& status) {
    const int at = fd_of(walk.current.get());
    if (fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        opened.dangling = walk.resolving_named_link && errno == ENOENT;
        status = OpenStatus::cannot_open;
        return LastName::ended;
    }
    if (S_ISLNK(st.st_mode)) {
        return LastName::link;
    }
    bool retry = false;
    status = open_last(walk, path, part, st, opened, retry);
    if (retry) {
        walk.todo.push_back(part);
        return LastName::again;
    }
    return LastName::ended;
}

// open_input, its failures told by errno as the calls of the walk leave it.
OpenStatus walk_to_input(const std::string& path, OpenedInput& opened) {
    Walk walk;
    if (!begin_walk(path, walk)) {
        return OpenStatus::cannot_open;
    }
    while (!walk.todo.empty()) {
        const std::string part = walk.todo.back();
        walk.todo.pop_back();
        const bool last = walk.todo.empty();
        const int at = fd_of(walk.current.get());
        OpenStatus status = OpenStatus::cannot_open;
        if (part == "." || part == "..") {
            if (!walk_dots(walk, part, last, status)) {
                return status;
            }
            continue;
        }
        struct stat st;
        if (last) {
            const LastName found = look_at_last_name(walk, path, part, st, opened, status);
            if (found == LastName::ended) {
                return status;
            }
            if (found == LastName::again) {
                continue;
            }
        }
        // O_PATH with O_NOFOLLOW gives the link itself: what we look at is what we then use
        UniqueHandle step(openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!step.is_open() || fstat(fd_of(step.get()), &st) != 0) {
            opened.dangling = walk.resolving_named_link && errno == ENOENT;
            return OpenStatus::cannot_open;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!follow_link(walk, fd_of(step.get()), st, last)) {
                return OpenStatus::cannot_open;
            }
            continue;
        }
        if (last) {
            walk.todo.push_back(part);  // no longer a link since the look: look again
            if (++walk.replaced_meanwhile > kMaxLinks) {
                errno = 0;  // no call failed: the cause of an earlier one is not this file's
                return OpenStatus::cannot_open;
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            opened.dangling = walk.resolving_named_link;
            return OpenStatus::cannot_open;
        }
        enter_directory(walk, std::move(step), part);
    }
    return OpenStatus::cannot_open;
}

}  // namespace

OpenStatus open_input(const std::string& path, OpenedInput& opened) {
    opened = OpenedInput();
    const OpenStatus status = walk_to_input(path, opened);
    opened.error = status == OpenStatus::cannot_open ? errno : 0;
    return status;
}

std::size_t max_name_length() {
    return NAME_MAX;
}

std::size_t max_path_length() {
    return static_cast<std::size_t>(-1);  // names are taken relative to the directory
}

}  // namespace host
}  // namespace voxa
