// The POSIX primitives of a replacement's file work. Every file is reached through the
// descriptor of its directory, opened once while the path was resolved: a name that another user
// swaps between two of our calls can only make us stop, never act on a file that we did not read.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "safefile/posix_host.h"

namespace voxa::host {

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

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

namespace {

// What a file system without a flush to disk answers one (some FUSE ones): nothing to wait for.
bool is_without_flush(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Linux names a file that has none through /proc; without /proc only a process that may read
// any file can link it.
bool can_link_unnamed_files() {
    static const bool can = geteuid() == 0 || access("/proc/self/fd", X_OK) == 0;
    return can;
}

}  // namespace

namespace {
void forget_lease(int fd);
}

void close_handle(Handle handle) {
    if (handle >= 0) {
        forget_lease(fd_of(handle));  // before the number can be another file's
        ::close(fd_of(handle));
    }
}

namespace {

// 0 with the count in `got`, or errno; an interrupted read is tried again.
template <class Read>
int read_retrying(Read read, std::size_t& got) {
    for (;;) {
        const ssize_t count = read();
        if (count >= 0) {
            got = static_cast<std::size_t>(count);
            return 0;
        }
        if (errno != EINTR) {
            got = 0;
            return errno;
        }
    }
}

}  // namespace

int read_input(Handle file, void* buffer, std::size_t size, std::size_t& got) {
    return read_retrying([&] { return ::read(fd_of(file), buffer, size); }, got);
}

int read_input_at(Handle file, std::uint64_t offset, void* buffer, std::size_t size,
                  std::size_t& got) {
    return read_retrying(
        [&] { return ::pread(fd_of(file), buffer, size, static_cast<off_t>(offset)); }, got);
}

namespace {

// The descriptors that hold a lease, and those whose lease a writer broke. The signal of a break
// (SIGIO) does not say which descriptor it is for: the handler asks each lease held. Naming a
// signal of our own for each descriptor (F_SETSIG) would say it, at one call a file.
constexpr int kLeaseTableSize = 4096;
std::atomic<bool> lease_held_at[kLeaseTableSize];
std::atomic<bool> lease_broken_at[kLeaseTableSize];
std::atomic<int> lease_table_end{0};  // no lease at or above
std::atomic<unsigned> lease_breaks_heard_count{0};

// Gives back the lease of `fd` if a writer is breaking it, and remembers that.
void give_back_if_broken(int fd) {
    // a lease that is being broken already shows the type it is to become: none
    if (fcntl(fd, F_GETLEASE) == F_UNLCK) {
        fcntl(fd, F_SETLEASE, F_UNLCK);  // a hint to the kernel: the lease is broken either way
        lease_held_at[fd].store(false);
        lease_broken_at[fd].store(true);
    }
}

// The writer waits for no one: the lease is given back in the handler itself.
void on_lease_break(int) {
    const int saved = errno;
    lease_breaks_heard_count.fetch_add(1);
    const int end = lease_table_end.load();
    for (int fd = 0; fd < end; ++fd) {
        if (lease_held_at[fd].load()) {
            give_back_if_broken(fd);
        }
    }
    errno = saved;
}

bool lease_handler_installed() {
    static const bool installed = [] {
        struct sigaction action = {};
        action.sa_handler = on_lease_break;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGIO, &action, nullptr) == 0;
    }();
    return installed;
}

void forget_lease(int fd) {
    if (fd < kLeaseTableSize) {
        lease_held_at[fd].store(false);
    }
}

}  // namespace

Lease take_lease(Handle file) {
#ifdef F_SETLEASE
    const int fd = fd_of(file);
    // without the handler, or beyond the table, no lease: the checks of the file's version stay
    if (fd < 0 || fd >= kLeaseTableSize || !lease_handler_installed()) {
        return Lease::none;
    }
    lease_broken_at[fd].store(false);
    if (fd >= lease_table_end.load()) {
        lease_table_end.store(fd + 1);
    }
    const unsigned heard = lease_breaks_heard_count.load();
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        return errno == EAGAIN ? Lease::in_use : Lease::none;
    }
    lease_held_at[fd].store(true);
    if (lease_breaks_heard_count.load() != heard) {
        give_back_if_broken(fd);  // a break heard before the handler could know this lease
    }
    return Lease::taken;
#else
    (void)file;
    return Lease::none;
#endif
}

bool lease_broken(Handle file) {
    const int fd = fd_of(file);
    return fd >= 0 && fd < kLeaseTableSize && lease_broken_at[fd].load();
}

unsigned lease_breaks_heard() {
    return lease_breaks_heard_count.load();
}

bool renames_over_open_files() {
    return true;
}

FailureCause failure_cause_of(int error, const Directory* dir) {
    struct statvfs volume;
    if (error == ENOSPC && dir != nullptr && fstatvfs(fd_of(dir->handle.get()), &volume) == 0 &&
        volume.f_files > 0 && volume.f_favail == 0) {
        return FailureCause::no_inode_left;
    }
    return stream_failure_cause(error);
}

bool is_name_taken(int error) {
    return error == EEXIST;
}

bool is_name_missing(int error) {
    return error == ENOENT;
}

bool is_exchange_unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

namespace {

// 0, or the errno of the call that answered `answer`.
int error_of(int answer) {
    return answer == 0 ? 0 : errno;
}

// 0 once `file` holds the descriptor `opened`, or the errno of the open, read before the close of
// what `file` held.
int error_of_open(int opened, UniqueHandle& file) {
    const int error = opened < 0 ? errno : 0;
    file.reset(opened);
    return error;
}

}  // namespace

int version_of(Handle file, FileVersion& version) {
    struct stat st;
    if (fstat(fd_of(file), &st) != 0) {
        return errno;
    }
    FileOwnership ownership;
    describe(st, version, ownership);
    return 0;
}

int may_write(const Directory& dir, const std::string& name) {
    return error_of(
        faccessat(fd_of(dir.handle.get()), name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW));
}

int create_unnamed(const Directory& dir, std::uint32_t mode, UniqueHandle& file) {
#ifdef O_TMPFILE
    if (!can_link_unnamed_files()) {
        return EOPNOTSUPP;
    }
    // FAT, most FUSE file systems and NFS refuse; then the file is made with a name
    return error_of_open(openat(fd_of(dir.handle.get()), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                                static_cast<mode_t>(mode & 0777)),
                         file);
#else
    (void)dir;
    (void)mode;
    (void)file;
    return EOPNOTSUPP;
#endif
}

int link_unnamed(const Directory& dir, Handle file, const std::string& name) {
    const int at = fd_of(dir.handle.get());
    // as root the descriptor itself; otherwise its name under /proc
    if (linkat(fd_of(file), "", at, name.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    if (errno == EEXIST) {
        return EEXIST;
    }
    char proc_name[64];
    std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd_of(file));
    return error_of(linkat(AT_FDCWD, proc_name, at, name.c_str(), AT_SYMLINK_FOLLOW));
}

int create_exclusive(const Directory& dir, const std::string& name, UniqueHandle& file) {
    return error_of_open(openat(fd_of(dir.handle.get()), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600),
                         file);
}

bool others_may_write(const FileOwnership& made) {
    // made 0600 as ours: a file system that shows another mode or owner keeps neither
    return (made.mode & 0777) != 0600 || made.owner != geteuid();
}

namespace {

// "<name>.tmp-" and six characters, as the Windows host asks for them; whether those are our
// letters and digits, and for which file, the queue decides for both hosts.
bool has_temporary_name(const char* name) {
    constexpr std::size_t kSuffix = sizeof ".tmp-XXXXXX" - 1;
    const std::size_t length = std::strlen(name);
    return length > kSuffix && std::strncmp(name + length - kSuffix, ".tmp-", 5) == 0;
}

void consider_leftover(int dir, const char* name, unsigned char type,
                       std::vector<LeftoverFile>& found) {
    if ((type != DT_REG && type != DT_UNKNOWN) || !has_temporary_name(name)) {
        return;
    }
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        found.push_back({name, st.st_uid, nanoseconds(st.st_mtim)});
    }
}

}  // namespace

void leftover_files_in(const Directory& dir, std::vector<LeftoverFile>& found) {
    // The handle we work through is a path handle, which cannot be read. O_NONBLOCK, which
    // changes nothing for a directory, tells this open from the one of the directory's flush.
    UniqueHandle readable(
        openat(fd_of(dir.handle.get()), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!readable.is_open()) {
        return;
    }
    const int fd = fd_of(readable.get());
#ifdef __linux__
    // read straight, without the looks and flags a directory stream would add
    alignas(struct dirent64) char entries[32 * 1024];
    for (ssize_t got; (got = getdents64(fd, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            consider_leftover(fd, entry->d_name, entry->d_type, found);
            at += entry->d_reclen;
        }
    }
#else
    DIR* stream = fdopendir(dup(fd));
    if (stream == nullptr) {
        return;
    }
    while (const struct dirent* entry = readdir(stream)) {
        consider_leftover(fd, entry->d_name, entry->d_type, found);
    }
    closedir(stream);
#endif
}

std::int64_t time_now_ns() {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

std::uint32_t user_id() {
    return geteuid();
}

int open_to_read_back(const Directory& dir, const std::string& name, UniqueHandle& file) {
    return error_of_open(openat(fd_of(dir.handle.get()), name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                         file);
}

std::uint64_t random_bits() {
    // splitmix64 from one seed a run: the names need to be unlikely to clash, not secret
    static std::uint64_t state = [] {
        std::uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
            struct timespec now = {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            seed = static_cast<std::uint64_t>(now.tv_nsec) ^
                   (static_cast<std::uint64_t>(getpid()) << 32) ^
                   static_cast<std::uint64_t>(now.tv_sec);
        }
        return seed;
    }();
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t bits = state;
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
    return bits ^ (bits >> 31);
}

bool reserve_space(Handle temp, Handle input) {
#ifdef __linux__
    struct stat st;
    if (fstat(fd_of(input), &st) != 0 || st.st_size <= 0) {
        return false;
    }
    // a little more than the input: lat2dos adds a CR to each line; the size stays 0 meanwhile
    const off_t room = st.st_size + st.st_size / 16 + 65536;
    return fallocate(fd_of(temp), FALLOC_FL_KEEP_SIZE, 0, room) == 0 || errno == ENOSPC;
#else
    (void)temp;
    (void)input;
    return false;
#endif
}

void release_unused_space(Handle temp) {
    struct stat st;
    if (fstat(fd_of(temp), &st) == 0 && ftruncate(fd_of(temp), st.st_size)) {
        // the room past the end stays taken; nothing is lost
    }
}

void start_writeback(Handle file, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

int write_all(Handle file, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd_of(file), data, size);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return space_error_or(fd_of(file), errno);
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

int truncate_output(Handle file, std::uint64_t size) {
    const int fd = fd_of(file);
    const auto offset = static_cast<off_t>(size);
    if (ftruncate(fd, offset) != 0 || lseek(fd, offset, SEEK_SET) != offset) {
        return errno;
    }
    return 0;
}

int flush_file(Handle file) {
    if (fsync(fd_of(file)) != 0 && !is_without_flush(errno)) {
        return space_error_or(fd_of(file), errno);
    }
    return 0;
}

int status_of(Handle file, FileIdentity& identity, FileOwnership& ownership) {
    struct stat st;
    if (fstat(fd_of(file), &st) != 0) {
        return errno;
    }
    identity = identity_from(st);
    FileVersion version;
    describe(st, version, ownership);
    return 0;
}

int identity_at(const Directory& dir, const std::string& name, FileIdentity& identity) {
    struct stat st;
    if (fstatat(fd_of(dir.handle.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    identity = identity_from(st);
    return 0;
}

int exchange_in(const Directory& dir, const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
    const int at = fd_of(dir.handle.get());
    return error_of(renameat2(at, a.c_str(), at, b.c_str(), RENAME_EXCHANGE));
#else
    (void)dir;
    (void)a;
    (void)b;
    return ENOSYS;
#endif
}

int rename_in(const Directory& dir, const std::string& from, const std::string& to) {
    const int at = fd_of(dir.handle.get());
    return error_of(renameat(at, from.c_str(), at, to.c_str()));
}

int remove_in(const Directory& dir, const std::string& name) {
    return error_of(unlinkat(fd_of(dir.handle.get()), name.c_str(), 0));
}

bool same_directory(const Directory& a, const Directory& b) {
    return a.identity == b.identity;
}

int flush_directory(const Directory& dir) {
    // the handle we work through is a path handle, which cannot be flushed
    UniqueHandle readable(openat(fd_of(dir.handle.get()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.is_open()) {
        return errno;
    }
    if (fsync(fd_of(readable.get())) != 0 && !is_without_flush(errno)) {
        return errno;
    }
    return 0;
}

}  // namespace voxa::host
