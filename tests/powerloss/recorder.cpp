// Preloaded into an unmodified program: logs, in order, every call that changes a file or a
// directory or makes it durable, with the data written, to the file named by VOXA_POWERLOSS_LOG.
// Each record also says how many bytes standard output and standard error held when the call
// began (they are regular files during a recorded run), so that the checker knows what the run
// had reported at each point whatever route its stdio took to the kernel.
//
// One record a line, fields split by single blanks, strings and data in hex ("-" when empty):
//   KIND OUT ERR FIELDS...
//   open FD INODE TYPE FLAGS PATH      TYPE f regular file, d directory, o other
//   write INODE OFFSET DATA
//   trunc INODE SIZE
//   alloc INODE MODE OFFSET LENGTH
//   range INODE OFFSET LENGTH FLAGS    sync_file_range: starts write-back, promises nothing
//   fsync INODE TYPE PATH              also fdatasync (kind "fdatasync")
//   rename FLAGS OLDPATH NEWPATH       renameat2 flags: RENAME_NOREPLACE, RENAME_EXCHANGE
//   link INODE NEWPATH SOURCE          the inode that the new name holds once linked
//   unlink FLAGS PATH
//   close FD
//   sync
// Paths are absolute, a descriptor-relative name joined to the descriptor's path as the kernel
// knows it. Only calls that succeeded are logged: a failed one changed nothing.
// Each name glibc exports is defined here under its own name: the headers must not map one to
// another (64-bit offsets) or wrap them (fortification).
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int log_fd = -1;

using Syscall = long (*)(long, ...);
// The recorder's own calls go past its syscall() below, straight to the C library's.
Syscall raw_syscall() {
    static const auto next = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return next;
}

__attribute__((constructor)) void open_log() {
    const char* path = std::getenv("VOXA_POWERLOSS_LOG");
    if (path == nullptr) {
        return;
    }
    const int fd = static_cast<int>(
        raw_syscall()(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd < 0) {
        return;
    }
    // far above what the program opens, so that its descriptor numbers stay as they would be
    log_fd = fcntl(fd, F_DUPFD_CLOEXEC, 900);
    raw_syscall()(SYS_close, fd);
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void append_hex(std::string& line, const void* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    if (size == 0) {
        line += '-';
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        line += digits[bytes[i] >> 4];
        line += digits[bytes[i] & 15];
    }
}

void append_hex(std::string& line, const std::string& text) {
    append_hex(line, text.data(), text.size());
}

long long output_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

// The record's head: its kind and what the run had printed so far.
std::string head(const char* kind) {
    std::string line = kind;
    line += ' ';
    line += std::to_string(output_size(1));
    line += ' ';
    line += std::to_string(output_size(2));
    return line;
}

void field(std::string& line, long long value) {
    line += ' ';
    line += std::to_string(value);
}

void text_field(std::string& line, const std::string& text) {
    line += ' ';
    append_hex(line, text);
}

void emit(std::string line) {
    if (log_fd < 0) {
        return;
    }
    line += '\n';
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const long done = raw_syscall()(SYS_write, log_fd, at, left);
        if (done <= 0) {
            if (done < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        at += done;
        left -= static_cast<std::size_t>(done);
    }
}

std::string inode_of(const struct stat& st) {
    char text[64];
    std::snprintf(text, sizeof text, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return text;
}

char type_of(const struct stat& st) {
    return S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : 'o';
}

// The descriptor's path as the kernel knows it, or the working directory's.
std::string fd_path(int fd) {
    char buffer[PATH_MAX + 1];
    if (fd == AT_FDCWD) {
        return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
    }
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), buffer, PATH_MAX);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

std::string at_path(int dir_fd, const char* name) {
    if (name != nullptr && name[0] == '/') {
        return name;
    }
    std::string base = fd_path(dir_fd);
    if (name == nullptr || name[0] == '\0') {
        return base;
    }
    return base + "/" + name;
}

// Each call and its record are made under one lock, so that the log's order is an order in which
// the kernel could have seen them, should the program ever write from several threads. Calls that
// can wait indefinitely (an open of a FIFO, a write to a pipe) change no file and go unlocked;
// recursive, for a signal handler that removes a temporary file in the middle of a call.
pthread_mutex_t order = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

class Serialized {
  public:
    Serialized() : Serialized(true) {}
    // Locked only when `needed`, for the calls that may go unlocked.
    explicit Serialized(bool needed) : held_(needed) {
        if (held_) {
            pthread_mutex_lock(&order);
        }
    }
    ~Serialized() {
        if (held_) {
            pthread_mutex_unlock(&order);
        }
    }
    Serialized(const Serialized&) = delete;
    Serialized& operator=(const Serialized&) = delete;

  private:
    bool held_;
};

bool is_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool changes_names(int flags) {
    return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

struct Saved {
    int error = errno;
    ~Saved() { errno = error; }
};

void log_open_as(int fd, int flags, const std::string& path) {
    if (fd < 0) {
        return;
    }
    Saved saved;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return;
    }
    std::string line = head("open");
    field(line, fd);
    line += ' ' + inode_of(st) + ' ' + type_of(st);
    field(line, flags);
    text_field(line, path);
    emit(line);
}

void log_open(int fd, int flags) {
    Saved saved;  // the look at /proc below must not change what the caller sees
    if (fd >= 0) {
        // an O_TMPFILE descriptor shows as "/dir/#123 (deleted)": its directory is what it was
        // given
        log_open_as(fd, flags, fd_path(fd));
    }
}

// O_TMPFILE files have no name: the path logged for them is the directory they were made in.
void log_open_at(int fd, int dir_fd, const char* name, int flags) {
    Saved saved;
    if ((flags & O_TMPFILE) != O_TMPFILE) {
        log_open(fd, flags);
    } else if (fd >= 0) {
        log_open_as(fd, flags, at_path(dir_fd, name));
    }
}

bool needs_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The mode after the flags of an open, there only when they make a file.
mode_t mode_argument(int flags, va_list& args) {
    return needs_mode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

void log_write(int fd, const void* data, std::size_t size, long long offset) {
    if (size == 0 || log_fd < 0) {
        return;
    }
    Saved saved;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;  // pipes and terminals hold no file
    }
    std::string line = head("write");
    line += ' ' + inode_of(st);
    field(line, offset);
    text_field(line, std::string(static_cast<const char*>(data), size));
    emit(line);
}

// After a write at the file position: where it began.
long long position_before(int fd, ssize_t written) {
    const off_t now = lseek(fd, 0, SEEK_CUR);
    return now < 0 ? -1 : static_cast<long long>(now) - written;
}

void log_vector(int fd, const struct iovec* vector, int count, ssize_t written, long long offset) {
    if (written <= 0) {
        return;
    }
    std::string data;
    for (int i = 0; i < count && data.size() < static_cast<std::size_t>(written); ++i) {
        const std::size_t want = static_cast<std::size_t>(written) - data.size();
        const std::size_t take = vector[i].iov_len < want ? vector[i].iov_len : want;
        data.append(static_cast<const char*>(vector[i].iov_base), take);
    }
    log_write(fd, data.data(), data.size(), offset);
}

void log_fd_record(const char* kind, int fd, long long a, long long b, long long c, int fields) {
    Saved saved;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return;
    }
    std::string line = head(kind);
    line += ' ' + inode_of(st);
    const long long values[] = {a, b, c};
    for (int i = 0; i < fields; ++i) {
        field(line, values[i]);
    }
    emit(line);
}

void log_sync(const char* kind, int fd) {
    Saved saved;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return;
    }
    std::string line = head(kind);
    line += ' ' + inode_of(st) + ' ' + type_of(st);
    text_field(line, fd_path(fd));
    emit(line);
}

void log_rename(unsigned flags, const std::string& from, const std::string& to) {
    Saved saved;
    std::string line = head("rename");
    field(line, flags);
    text_field(line, from);
    text_field(line, to);
    emit(line);
}

void log_link(const std::string& source, const std::string& to) {
    Saved saved;
    struct stat st;
    if (lstat(to.c_str(), &st) != 0) {
        return;
    }
    std::string line = head("link");
    line += ' ' + inode_of(st);
    text_field(line, to);
    text_field(line, source);
    emit(line);
}

void log_unlink(int flags, const std::string& path) {
    Saved saved;
    std::string line = head("unlink");
    field(line, flags);
    text_field(line, path);
    emit(line);
}

// An open made by `call`, under the lock where it may give or change a name, then logged.
template <typename Call>
int logged_open(int dir, const char* path, int flags, Call call) {
    const Serialized serialized(changes_names(flags));
    const int fd = call();
    log_open_at(fd, dir, path, flags);
    return fd;
}

// A rename or link made by `call` under the lock, both paths taken before it and given to `log`
// once it succeeded.
template <typename Call, typename Log>
int logged_naming(int from_dir, const char* from, int to_dir, const char* to, Call call, Log log) {
    const Serialized serialized;
    const std::string from_path = at_path(from_dir, from);
    const std::string to_path = at_path(to_dir, to);
    const int status = call();
    if (status == 0) {
        log(from_path, to_path);
    }
    return status;
}

// The log of a rename with `flags`.
auto renamed_with(unsigned flags) {
    return [flags](const std::string& from, const std::string& to) { log_rename(flags, from, to); };
}

}  // namespace

extern "C" {

// Every name glibc offers for an open: the programs are built with 64-bit offsets and
// fortified, so they call openat64, open64 and the __open*_2 checks as much as openat.
#define VOXA_OPEN(name)                                                                     \
    int name(const char* path, int flags, ...) {                                            \
        va_list args;                                                                       \
        va_start(args, flags);                                                              \
        const mode_t mode = mode_argument(flags, args);                                     \
        va_end(args);                                                                       \
        static const auto next = real<int (*)(const char*, int, ...)>(#name);               \
        return logged_open(AT_FDCWD, path, flags, [&] { return next(path, flags, mode); }); \
    }
VOXA_OPEN(open)
VOXA_OPEN(open64)

#define VOXA_OPENAT(name)                                                                   \
    int name(int dir, const char* path, int flags, ...) {                                   \
        va_list args;                                                                       \
        va_start(args, flags);                                                              \
        const mode_t mode = mode_argument(flags, args);                                     \
        va_end(args);                                                                       \
        static const auto next = real<int (*)(int, const char*, int, ...)>(#name);          \
        return logged_open(dir, path, flags, [&] { return next(dir, path, flags, mode); }); \
    }
VOXA_OPENAT(openat)
VOXA_OPENAT(openat64)

#define VOXA_OPEN_CHECKED(name)                                                       \
    int name(const char* path, int flags) {                                           \
        static const auto next = real<int (*)(const char*, int)>(#name);              \
        return logged_open(AT_FDCWD, path, flags, [&] { return next(path, flags); }); \
    }
VOXA_OPEN_CHECKED(__open_2)
VOXA_OPEN_CHECKED(__open64_2)

#define VOXA_OPENAT_CHECKED(name)                                                     \
    int name(int dir, const char* path, int flags) {                                  \
        static const auto next = real<int (*)(int, const char*, int)>(#name);         \
        return logged_open(dir, path, flags, [&] { return next(dir, path, flags); }); \
    }
VOXA_OPENAT_CHECKED(__openat_2)
VOXA_OPENAT_CHECKED(__openat64_2)

// creat: an open with O_CREAT | O_WRONLY | O_TRUNC
#define VOXA_CREAT(name)                                                    \
    int name(const char* path, mode_t mode) {                               \
        static const auto next = real<int (*)(const char*, mode_t)>(#name); \
        return logged_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC,    \
                           [&] { return next(path, mode); });               \
    }
VOXA_CREAT(creat)
VOXA_CREAT(creat64)

ssize_t write(int fd, const void* data, size_t size) {
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    const Serialized serialized(is_regular(fd));
    const ssize_t done = next(fd, data, size);
    if (done > 0) {
        log_write(fd, data, static_cast<std::size_t>(done), position_before(fd, done));
    }
    return done;
}
#define VOXA_PWRITE(name, offset_type)                                                            \
    ssize_t name(int fd, const void* data, size_t size, offset_type offset) {                     \
        static const auto next = real<ssize_t (*)(int, const void*, size_t, offset_type)>(#name); \
        const Serialized serialized(is_regular(fd));                                              \
        const ssize_t done = next(fd, data, size, offset);                                        \
        if (done > 0) {                                                                           \
            log_write(fd, data, static_cast<std::size_t>(done), offset);                          \
        }                                                                                         \
        return done;                                                                              \
    }
VOXA_PWRITE(pwrite, off_t)
VOXA_PWRITE(pwrite64, off64_t)
ssize_t writev(int fd, const struct iovec* vector, int count) {
    static const auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    const Serialized serialized(is_regular(fd));
    const ssize_t done = next(fd, vector, count);
    if (done > 0) {
        log_vector(fd, vector, count, done, position_before(fd, done));
    }
    return done;
}
#define VOXA_PWRITEV(name, offset_type)                                               \
    ssize_t name(int fd, const struct iovec* vector, int count, offset_type offset) { \
        static const auto next =                                                      \
            real<ssize_t (*)(int, const struct iovec*, int, offset_type)>(#name);     \
        const Serialized serialized(is_regular(fd));                                  \
        const ssize_t done = next(fd, vector, count, offset);                         \
        log_vector(fd, vector, count, done, offset);                                  \
        return done;                                                                  \
    }
VOXA_PWRITEV(pwritev, off_t)
VOXA_PWRITEV(pwritev64, off64_t)

#define VOXA_FTRUNCATE(name, offset_type)                                \
    int name(int fd, offset_type size) {                                 \
        static const auto next = real<int (*)(int, offset_type)>(#name); \
        const Serialized serialized;                                     \
        const int status = next(fd, size);                               \
        if (status == 0) {                                               \
            log_fd_record("trunc", fd, size, 0, 0, 1);                   \
        }                                                                \
        return status;                                                   \
    }
VOXA_FTRUNCATE(ftruncate, off_t)
VOXA_FTRUNCATE(ftruncate64, off64_t)

#define VOXA_FALLOCATE(name, offset_type)                                                  \
    int name(int fd, int mode, offset_type offset, offset_type length) {                   \
        static const auto next = real<int (*)(int, int, offset_type, offset_type)>(#name); \
        const Serialized serialized;                                                       \
        const int status = next(fd, mode, offset, length);                                 \
        if (status == 0) {                                                                 \
            log_fd_record("alloc", fd, mode, offset, length, 3);                           \
        }                                                                                  \
        return status;                                                                     \
    }
VOXA_FALLOCATE(fallocate, off_t)
VOXA_FALLOCATE(fallocate64, off64_t)

#define VOXA_POSIX_FALLOCATE(name, offset_type)                                       \
    int name(int fd, offset_type offset, offset_type length) {                        \
        static const auto next = real<int (*)(int, offset_type, offset_type)>(#name); \
        const Serialized serialized;                                                  \
        const int status = next(fd, offset, length);                                  \
        if (status == 0) {                                                            \
            log_fd_record("alloc", fd, 0, offset, length, 3);                         \
        }                                                                             \
        return status;                                                                \
    }
VOXA_POSIX_FALLOCATE(posix_fallocate, off_t)
VOXA_POSIX_FALLOCATE(posix_fallocate64, off64_t)

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
    static const auto next = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    const Serialized serialized;
    const int status = next(fd, offset, length, flags);
    if (status == 0) {
        log_fd_record("range", fd, offset, length, flags, 3);
    }
    return status;
}

#define VOXA_FSYNC(name)                                    \
    int name(int fd) {                                      \
        static const auto next = real<int (*)(int)>(#name); \
        const Serialized serialized;                        \
        const int status = next(fd);                        \
        if (status == 0) {                                  \
            log_sync(#name, fd);                            \
        }                                                   \
        return status;                                      \
    }
VOXA_FSYNC(fsync)
VOXA_FSYNC(fdatasync)
void sync() {
    static const auto next = real<void (*)()>("sync");
    const Serialized serialized;
    next();
    Saved saved;
    emit(head("sync"));
}
int syncfs(int fd) {
    static const auto next = real<int (*)(int)>("syncfs");
    const Serialized serialized;
    const int status = next(fd);
    if (status == 0) {
        Saved saved;
        emit(head("sync"));
    }
    return status;
}

int rename(const char* from, const char* to) {
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    return logged_naming(
        AT_FDCWD, from, AT_FDCWD, to, [&] { return next(from, to); }, renamed_with(0));
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    return logged_naming(
        from_dir, from, to_dir, to, [&] { return next(from_dir, from, to_dir, to); },
        renamed_with(0));
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    static const auto next =
        real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return logged_naming(
        from_dir, from, to_dir, to, [&] { return next(from_dir, from, to_dir, to, flags); },
        renamed_with(flags));
}

int link(const char* from, const char* to) {
    static const auto next = real<int (*)(const char*, const char*)>("link");
    return logged_naming(
        AT_FDCWD, from, AT_FDCWD, to, [&] { return next(from, to); }, log_link);
}
// Also how an O_TMPFILE file gets a name: linkat(AT_FDCWD, "/proc/self/fd/N", dir, name,
// AT_SYMLINK_FOLLOW) or linkat(fd, "", dir, name, AT_EMPTY_PATH). The new name is looked at
// once linked, so the inode logged is the one it holds whichever way the source was given.
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    return logged_naming(
        from_dir, from, to_dir, to, [&] { return next(from_dir, from, to_dir, to, flags); },
        log_link);
}

int unlink(const char* path) {
    static const auto next = real<int (*)(const char*)>("unlink");
    const Serialized serialized;
    const std::string full = at_path(AT_FDCWD, path);
    const int status = next(path);
    if (status == 0) {
        log_unlink(0, full);
    }
    return status;
}
int unlinkat(int dir, const char* path, int flags) {
    static const auto next = real<int (*)(int, const char*, int)>("unlinkat");
    const Serialized serialized;
    const std::string full = at_path(dir, path);
    const int status = next(dir, path, flags);
    if (status == 0) {
        log_unlink(flags, full);
    }
    return status;
}

int close(int fd) {
    static const auto next = real<int (*)(int)>("close");
    if (fd == log_fd) {
        errno = EBADF;  // the log stays open to the end
        return -1;
    }
    const int status = next(fd);
    if (log_fd >= 0) {
        Saved saved;
        std::string line = head("close");
        field(line, fd);
        emit(line);
    }
    return status;
}

}  // extern "C"

namespace {

bool is_recorded(long number) {
    switch (number) {
        case SYS_openat:
        case SYS_write:
        case SYS_fsync:
        case SYS_fdatasync:
        case SYS_renameat2:
        case SYS_linkat:
        case SYS_unlinkat:
#ifdef SYS_renameat
        case SYS_renameat:
#endif
#if __SIZEOF_LONG__ == 8
        case SYS_pwrite64:
        case SYS_ftruncate:
        case SYS_fallocate:
#ifdef SYS_sync_file_range
        case SYS_sync_file_range:
#endif
#endif
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" {

// Code that calls the kernel through syscall() (a C library without a wrapper for renameat2,
// say) is recorded too: the calls that matter here, by number.
long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& value : a) {
        value = va_arg(args, long);
    }
    va_end(args);
    // futex and the like may wait: only the calls recorded are serialized
    const Serialized serialized(is_recorded(number));
    const long result = raw_syscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (result < 0 || log_fd < 0) {
        return result;
    }
    const int fd = static_cast<int>(a[0]);
    const auto* name = reinterpret_cast<const char*>(a[1]);
    switch (number) {
        case SYS_openat:
            log_open_at(static_cast<int>(result), fd, name, static_cast<int>(a[2]));
            break;
        case SYS_write:
            log_write(fd, reinterpret_cast<const void*>(a[1]), static_cast<std::size_t>(result),
                      position_before(fd, result));
            break;
#if __SIZEOF_LONG__ == 8  // elsewhere a 64-bit offset takes two arguments
        case SYS_pwrite64:
            log_write(fd, reinterpret_cast<const void*>(a[1]), static_cast<std::size_t>(result),
                      a[3]);
            break;
        case SYS_ftruncate:
            log_fd_record("trunc", fd, a[1], 0, 0, 1);
            break;
        case SYS_fallocate:
            log_fd_record("alloc", fd, a[1], a[2], a[3], 3);
            break;
#ifdef SYS_sync_file_range
        case SYS_sync_file_range:
            log_fd_record("range", fd, a[1], a[2], a[3], 3);
            break;
#endif
#endif
        case SYS_fsync:
            log_sync("fsync", fd);
            break;
        case SYS_fdatasync:
            log_sync("fdatasync", fd);
            break;
#ifdef SYS_renameat
        case SYS_renameat:
            log_rename(0, at_path(fd, name),
                       at_path(static_cast<int>(a[2]), reinterpret_cast<const char*>(a[3])));
            break;
#endif
        case SYS_renameat2:
            log_rename(static_cast<unsigned>(a[4]), at_path(fd, name),
                       at_path(static_cast<int>(a[2]), reinterpret_cast<const char*>(a[3])));
            break;
        case SYS_linkat:
            log_link(at_path(fd, name),
                     at_path(static_cast<int>(a[2]), reinterpret_cast<const char*>(a[3])));
            break;
        case SYS_unlinkat:
            log_unlink(static_cast<int>(a[2]), at_path(fd, name));
            break;
        default:
            break;
    }
    return result;
}

}  // extern "C"
