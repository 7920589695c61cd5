// The POSIX primitives of a replacement. Every file is reached through the descriptor of its
// directory, opened once while the path was resolved: a name that another user swaps between two
// of our calls can only make us stop, never act on a file that we did not read.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "safefile/host.h"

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

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

constexpr int kMaxLinks = 40;  // as the kernel allows in one resolution

FileIdentity identity_from(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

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

// Some file systems (FAT through FUSE) answer a write on a full volume with another error: a
// volume with no block left is full, whatever the error said.
int space_error_or(int fd, int error) {
    struct statvfs volume;
    if (error != ENOSPC && error != EFBIG && error != EDQUOT && fstatvfs(fd, &volume) == 0 &&
        volume.f_bavail == 0) {
        return ENOSPC;
    }
    return error;
}

bool is_unsupported(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EPERM ||
           error == EACCES || error == EINVAL;
}

// The rights of the owning group left where an access control list is lost: its mask may be
// wider than what the group itself had.
mode_t group_bits_without_acl(const std::vector<char>& acl) {
    // version 2: a 4-byte header, then entries of a 16-bit tag, 16-bit rights and 32-bit id
    constexpr std::uint16_t kGroupObject = 0x04;
    constexpr std::uint16_t kMask = 0x10;
    unsigned group = 0;
    unsigned mask = 7;
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        std::uint16_t tag;
        std::uint16_t rights;
        std::memcpy(&tag, acl.data() + at, sizeof tag);
        std::memcpy(&rights, acl.data() + at + 2, sizeof rights);
        if (tag == kGroupObject) {
            group = rights & 7u;
        } else if (tag == kMask) {
            mask = rights & 7u;
        }
    }
    return static_cast<mode_t>((group & mask) << 3);
}

// Copies every extended attribute that the process may set: the user's, the access control
// list, and security and trusted ones where privileged. False when the access control list was
// there and could not be copied; `acl` then holds it.
bool copy_extended_attributes(int input, int temp, std::vector<char>& acl) {
    std::vector<char> names;
    for (;;) {
        const ssize_t size = flistxattr(input, nullptr, 0);
        if (size <= 0) {
            return true;  // none, or a file system without them
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = flistxattr(input, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            return true;
        }
    }
    bool acl_kept = true;
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        const ssize_t size = fgetxattr(input, name, nullptr, 0);
        if (size < 0) {
            continue;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = fgetxattr(input, name, value.data(), value.size());
        if (got < 0) {
            continue;
        }
        value.resize(static_cast<std::size_t>(got));
        const bool is_acl = std::strcmp(name, "system.posix_acl_access") == 0;
        if (fsetxattr(temp, name, value.data(), value.size(), 0) != 0 && is_acl) {
            acl_kept = false;
            acl = value;
        }
    }
    return acl_kept;
}

// What an interruption must remove. The handler reads them only while no hold is on.
volatile int pending_dir = -1;
const char* volatile pending_name = nullptr;

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Removes the temporary file, then ends the run by the signal itself: a calling shell loop sees
// that we were interrupted, not that one file failed.
extern "C" void remove_pending_and_die(int signal) {
    const char* name = pending_name;
    if (name != nullptr) {
        unlinkat(pending_dir, name, 0);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void install_handlers_once() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction action = {};
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    for (int signal : kInterruptions) {
        sigaddset(&action.sa_mask, signal);
    }
    for (int signal : kInterruptions) {
        struct sigaction old = {};
        // a signal ignored by whoever started us (nohup) stays ignored
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal, &action, nullptr);
    }
    // A file size limit then fails the write, which is reported like a full disk, instead of
    // killing us with the temporary file left behind.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace

void close_handle(Handle handle) {
    if (handle >= 0) {
        ::close(static_cast<int>(handle));
    }
}

OpenStatus open_input(const std::string& path, Handle& file, Handle& dir, std::string& dir_path,
                      std::string& name, FileIdentity& identity) {
    // the kernel would refuse such a path; so do we, though we walk it a part at a time
    if (path.empty() || path.size() >= PATH_MAX) {
        return OpenStatus::cannot_open;
    }
    std::vector<std::string> todo;
    push_parts(path, todo);
    if (path.back() == '/') {
        todo.insert(todo.begin(), ".");  // only a directory can be meant
    }
    ShownPath shown;
    shown.absolute = path[0] == '/';
    Descriptor current(::open(shown.absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        return OpenStatus::cannot_open;
    }
    std::vector<uid_t> link_owners;
    int links = 0;
    int replaced_meanwhile = 0;
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        const bool last = todo.empty();
        if (part == "." || part == "..") {
            if (last) {
                return OpenStatus::not_regular;  // a directory
            }
            if (part == "..") {
                current.reset(openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (current.get() < 0) {
                    return OpenStatus::cannot_open;
                }
                shown.enter(part);
            }
            continue;
        }
        // O_PATH with O_NOFOLLOW gives the link itself: what we look at is what we then use
        Descriptor step(openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (step.get() < 0 || fstat(step.get(), &st) != 0) {
            return OpenStatus::cannot_open;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (++links > kMaxLinks || !read_link(step.get(), target) || target.empty()) {
                return OpenStatus::cannot_open;
            }
            link_owners.push_back(st.st_uid);
            if (last && target.back() == '/') {
                todo.push_back(".");
            }
            push_parts(target, todo);
            if (target[0] == '/') {
                current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (current.get() < 0) {
                    return OpenStatus::cannot_open;
                }
                shown = ShownPath{true, {}};
            }
            continue;
        }
        if (!last) {
            if (!S_ISDIR(st.st_mode)) {
                return OpenStatus::cannot_open;
            }
            current.reset(step.release());
            shown.enter(part);
            continue;
        }
        const uid_t me = geteuid();
        for (uid_t owner : link_owners) {
            if (owner != me && owner != 0 && owner != st.st_uid) {
                return OpenStatus::untrusted_link;
            }
        }
        if (!S_ISREG(st.st_mode)) {
            return OpenStatus::not_regular;
        }
        // O_NONBLOCK: a FIFO put there since the look above must not make us wait for a writer
        Descriptor input(
            openat(current.get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened;
        if (input.get() < 0 || fstat(input.get(), &opened) != 0) {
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
        fcntl(input.get(), F_SETFL, fcntl(input.get(), F_GETFL) & ~O_NONBLOCK);
        posix_fadvise(input.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        if (links == 0) {
            // as the user named it, without the file's own name
            const std::size_t slash = path.rfind('/');
            dir_path = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        } else {
            dir_path = shown.prefix();
        }
        name = part;
        identity = identity_from(opened);
        file = input.release();
        dir = current.release();
        return OpenStatus::ok;
    }
    return OpenStatus::cannot_open;
}

long read_input(Handle file, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(file), buffer, size);
        if (got >= 0 || errno != EINTR) {
            return static_cast<long>(got);
        }
    }
}

std::size_t max_name_length() {
    return NAME_MAX;
}

std::size_t max_path_length() {
    return static_cast<std::size_t>(-1);  // names are taken relative to the directory
}

bool may_write(Handle dir, const std::string&, const std::string& name) {
    return faccessat(static_cast<int>(dir), name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) ==
           0;
}

bool create_exclusive(Handle dir, const std::string&, const std::string& name, Handle& file,
                      bool& taken) {
    const int fd = openat(static_cast<int>(dir), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    taken = fd < 0 && errno == EEXIST;
    file = fd;
    return fd >= 0;
}

std::uint64_t random_bits() {
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
        return bits;
    }
    // splitmix64 over the clock and our process number
    static std::uint64_t state = 0;
    if (state == 0) {
        struct timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        state = static_cast<std::uint64_t>(now.tv_nsec) ^
                (static_cast<std::uint64_t>(getpid()) << 32) ^
                static_cast<std::uint64_t>(now.tv_sec);
    }
    state += 0x9E3779B97F4A7C15ull;
    bits = state;
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
    return bits ^ (bits >> 31);
}

bool reserve_space(Handle temp, Handle input) {
#ifdef __linux__
    struct stat st;
    if (fstat(static_cast<int>(input), &st) != 0 || st.st_size <= 0) {
        return false;
    }
    // a little more than the input: lat2dos adds a CR to each line; the size stays 0 meanwhile
    const off_t room = st.st_size + st.st_size / 16 + 65536;
    return fallocate(static_cast<int>(temp), FALLOC_FL_KEEP_SIZE, 0, room) == 0 || errno == ENOSPC;
#else
    (void)temp;
    (void)input;
    return false;
#endif
}

void release_unused_space(Handle temp) {
    struct stat st;
    if (fstat(static_cast<int>(temp), &st) == 0 && ftruncate(static_cast<int>(temp), st.st_size)) {
        // the room past the end stays taken; nothing is lost
    }
}

void start_writeback(Handle file, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    sync_file_range(static_cast<int>(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

int write_all(Handle file, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(static_cast<int>(file), data, size);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return space_error_or(static_cast<int>(file), errno);
        }
        if (done == 0) {
            return EIO;  // no progress would loop for ever
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return 0;
}

bool is_space_error(int error) {
    return error == ENOSPC || error == EFBIG || error == EDQUOT;
}

int keep_metadata(Handle input_handle, Handle temp_handle) {
    const int input = static_cast<int>(input_handle);
    const int temp = static_cast<int>(temp_handle);
    struct stat st;
    if (fstat(input, &st) != 0) {
        return errno;
    }
    // Only root may give a file away; then the group alone is kept where we belong to it, and
    // failing that the new file is simply ours. chown drops set-id bits and capabilities, so the
    // attributes and the mode come after it.
    if (fchown(temp, st.st_uid, st.st_gid) != 0 &&
        fchown(temp, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // nothing more to try
    }
    std::vector<char> lost_acl;
    mode_t mode = st.st_mode & 07777;
    if (!copy_extended_attributes(input, temp, lost_acl)) {
        mode = (mode & ~static_cast<mode_t>(070)) | group_bits_without_acl(lost_acl);
    }
    if (fchmod(temp, mode) != 0 && !is_unsupported(errno)) {
        return errno;  // else it keeps the 0600 it was made with
    }
    return 0;
}

int truncate_output(Handle file, std::uint64_t size) {
    const int fd = static_cast<int>(file);
    const auto offset = static_cast<off_t>(size);
    if (ftruncate(fd, offset) != 0 || lseek(fd, offset, SEEK_SET) != offset) {
        return errno;
    }
    return 0;
}

int flush_file(Handle file) {
    if (fsync(static_cast<int>(file)) != 0 && errno != EINVAL && errno != ENOSYS &&
        errno != ENOTSUP) {
        return space_error_or(static_cast<int>(file), errno);
    }
    return 0;
}

int close_output(Handle file) {
    // after EINTR the descriptor is closed all the same
    if (::close(static_cast<int>(file)) != 0 && errno != EINTR) {
        return errno;
    }
    return 0;
}

bool identity_of(Handle file, FileIdentity& identity) {
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0) {
        return false;
    }
    identity = identity_from(st);
    return true;
}

bool identity_at(Handle dir, const std::string&, const std::string& name, FileIdentity& identity) {
    struct stat st;
    if (fstatat(static_cast<int>(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    identity = identity_from(st);
    return true;
}

bool rename_in(Handle dir, const std::string&, const std::string& from, const std::string& to) {
    return renameat(static_cast<int>(dir), from.c_str(), static_cast<int>(dir), to.c_str()) == 0;
}

void remove_in(Handle dir, const std::string&, const std::string& name) {
    unlinkat(static_cast<int>(dir), name.c_str(), 0);
}

void flush_directory(Handle dir, const std::string&) {
    // a directory that cannot be synced is no reason to fail: the rename is done
    Descriptor readable(openat(static_cast<int>(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() >= 0) {
        fsync(readable.get());
    }
}

void set_pending(Handle dir, const std::string&, const std::string& name) {
    install_handlers_once();
    pending_dir = static_cast<int>(dir);
    pending_name = name.c_str();
}

void clear_pending() {
    pending_name = nullptr;
    pending_dir = -1;
}

void hold_interruptions(void* saved) {
    static_assert(sizeof(sigset_t) <= kHoldStateSize);
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kInterruptions) {
        sigaddset(&set, signal);
    }
    sigprocmask(SIG_BLOCK, &set, static_cast<sigset_t*>(saved));
}

void release_interruptions(const void* saved) {
    sigprocmask(SIG_SETMASK, static_cast<const sigset_t*>(saved), nullptr);
}

}  // namespace host
}  // namespace voxa
