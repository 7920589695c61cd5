// Preloaded into a program under test; the programs themselves know nothing of it.
//   VOXA_TEST_STOP_BEFORE_RENAME  the program stops itself just before its first rename or
//                                 exchange of names,
//   VOXA_TEST_STOP_BEFORE_FLUSH   just before its first flush of a file to disk,
//   VOXA_TEST_STOP_BEFORE_EXCHANGE  just before its first exchange of names asked for, whether
//                                 the file system then has it or not,
//   VOXA_TEST_STOP_AFTER_RENAME   right after its first rename or exchange of names,
//   VOXA_TEST_STOP_BEFORE_NEW_FILE=N  just before it makes its N-th new file, named or not,
//   VOXA_TEST_STOP_BEFORE_UNLINK  just before its first removal of a name (unlinkat),
//   VOXA_TEST_STOP_AFTER_UNLINK   right after it,
//   VOXA_TEST_STOP_AFTER_LEASE    right after its first lease is granted (fcntl F_SETLEASE),
//   VOXA_TEST_STOP_BEFORE_CLOSING_NAMELESS  just before its first close of a regular file that
//                                 no name holds any more (the file read, once replaced),
//   VOXA_TEST_STOP_AFTER_LOOK=NAME:N  right after its N-th look at NAME itself (fstatat without
//                                 following),
// so that a test can send a signal or change the files at exactly that moment, then let it go
// on;
//   VOXA_TEST_NO_UNNAMED_FILES    no file without a name can be made (open with O_TMPFILE fails
//                                 with EOPNOTSUPP, as on FAT, FUSE and NFS),
//   VOXA_TEST_NO_EXCHANGE         no names can be swapped (renameat2 with RENAME_EXCHANGE fails
//                                 with EINVAL, as on FAT and NFS); a refused exchange is no rename
//                                 for VOXA_TEST_STOP_BEFORE_RENAME,
// so that the paths of such file systems run on any;
//   VOXA_TEST_NO_ROOM_FROM=N      the N-th new file it makes, named or not, and those after fail
//                                 with ENOSPC,
//   VOXA_TEST_NO_ROOM_UNTIL_PLACED  and only until a file is put in place (a rename or an
//                                 exchange), as a volume that the files waiting fill;
//   VOXA_TEST_NO_LEASE            no lease can be had (fcntl F_SETLEASE fails with EINVAL, as on
//                                 NFS, or for another user's file);
//   VOXA_TEST_NO_LEASE_FOR=NAME   the same for the files called NAME alone;
//   VOXA_TEST_SIGIO_BEFORE_FLUSH  SIGIO is raised before each flush of a file (not of a
//                                 directory) to disk, as the break of a lease on some other file
//                                 signals the process;
//   VOXA_TEST_SWAP_AFTER_LOOK=NAME  the first look at NAME itself (fstatat without following)
//                                 that finds a symbolic link renames NAME.swap over it right
//                                 after, as if its owner had replaced the link just then;
//   VOXA_TEST_SWAP_FILE_AFTER_LOOK=NAME  the same for the first look at NAME that finds a regular
//                                 file, as if another run had just put its new file there, or
//                                 someone a FIFO;
//   VOXA_TEST_COUNT_READS=FILE    the number of read() calls it made is written to FILE at exit;
//   VOXA_TEST_COUNT_FLUSHES=FILE  the number of its fsync() calls on regular files and on
//                                 directories, "<files> <directories>", the same;
//   VOXA_TEST_EIO_IN_FLUSH_OF=TEXT  the flush (fsync) of a regular file whose content begins with
//                                 TEXT fails with EIO, whichever thread flushes it and in
//                                 whatever order;
//   VOXA_TEST_EIO_IN=CALL[,CALL]  every call of each CALL (read, write, fsync, faccessat, fchmod,
//                                 linkat, renameat2, renameat, unlinkat, fremovexattr,
//                                 fgetxattr) fails
//                                 with EIO, as on a failing disk; "fstat" fails the looks at
//                                 files named "*.tmp-*" alone, the new files of a run.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Only the first: a run that swaps names back after a failed check goes on by itself.
void stop_once_if(const char* variable, bool& stopped) {
    if (!stopped && std::getenv(variable) != nullptr) {
        stopped = true;
        raise(SIGSTOP);
    }
}

// The same for a call that several threads make at once: only one of them stops the process.
void stop_once_if(const char* variable, std::atomic<bool>& stopped) {
    if (std::getenv(variable) != nullptr && !stopped.exchange(true)) {
        raise(SIGSTOP);
    }
}

// Sets errno as the failing call would.
bool fails_with_eio(const char* call) {
    const char* chosen = std::getenv("VOXA_TEST_EIO_IN");
    const std::size_t length = std::strlen(call);
    for (const char* at = chosen; at != nullptr && *at != '\0';) {
        const char* end = std::strchr(at, ',');
        const std::size_t size =
            end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
        if (size == length && std::strncmp(at, call, length) == 0) {
            errno = EIO;
            return true;
        }
        at = end != nullptr ? end + 1 : nullptr;
    }
    return false;
}

// The name that descriptor `fd` was opened by, or "".
const char* name_of_descriptor(int fd, char (&path)[4096]) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    path[length < 0 ? 0 : length] = '\0';
    return path;
}

bool rename_stopped = false;
bool unlink_stopped = false;
bool after_unlink_stopped = false;
bool lease_stopped = false;
bool nameless_close_stopped = false;
bool look_stopped = false;
long looks_at_name = 0;
std::atomic<bool> flush_stopped{false};
std::atomic<long> file_flushes{0};
std::atomic<long> directory_flushes{0};
bool exchange_stopped = false;
bool after_rename_stopped = false;
std::atomic<long> reads{0};
long new_files_made = 0;
bool room_refused = false;
bool room_came_back = false;
long new_files_begun = 0;

bool is_set(const char* variable) {
    return std::getenv(variable) != nullptr;
}

// A rename or an exchange was made: a file took its place.
void file_placed() {
    room_came_back = room_came_back || (room_refused && is_set("VOXA_TEST_NO_ROOM_UNTIL_PLACED"));
    stop_once_if("VOXA_TEST_STOP_AFTER_RENAME", after_rename_stopped);
}

// Whether the new file about to be made finds the volume full; sets errno as the kernel would.
bool no_room_for_new_file() {
    const char* from = std::getenv("VOXA_TEST_NO_ROOM_FROM");
    if (from == nullptr) {
        return false;
    }
    ++new_files_made;
    if (new_files_made >= std::atol(from) && !room_came_back) {
        room_refused = true;
        errno = ENOSPC;
        return true;
    }
    return false;
}

__attribute__((destructor)) void report_reads() {
    const char* path = std::getenv("VOXA_TEST_COUNT_READS");
    if (path != nullptr) {
        if (FILE* out = fopen(path, "w")) {
            fprintf(out, "%ld\n", reads.load());
            fclose(out);
        }
    }
    path = std::getenv("VOXA_TEST_COUNT_FLUSHES");
    if (path != nullptr) {
        if (FILE* out = fopen(path, "w")) {
            fprintf(out, "%ld %ld\n", file_flushes.load(), directory_flushes.load());
            fclose(out);
        }
    }
}

// Whether the regular file open as `fd` begins with `text`, read through a descriptor of our
// own: the new file is open for writing only, and has no name yet.
bool begins_with(int fd, const char* text) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int reader = open(link, O_RDONLY | O_CLOEXEC);
    if (reader < 0) {
        return false;
    }
    char start[512];
    const std::size_t length = std::min(std::strlen(text), sizeof start);
    const ssize_t got = pread(reader, start, length, 0);
    syscall(SYS_close, reader);  // not through our own close()
    return got == static_cast<ssize_t>(length) && std::memcmp(start, text, length) == 0;
}

}  // namespace

extern "C" int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name,
                         unsigned flags) {
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
    static const auto real = next<Renameat2>("renameat2");
    const bool exchange = (flags & RENAME_EXCHANGE) != 0;
    if (exchange) {
        stop_once_if("VOXA_TEST_STOP_BEFORE_EXCHANGE", exchange_stopped);
        if (is_set("VOXA_TEST_NO_EXCHANGE")) {
            errno = EINVAL;
            return -1;
        }
    }
    stop_once_if("VOXA_TEST_STOP_BEFORE_RENAME", rename_stopped);
    if (fails_with_eio("renameat2")) {
        return -1;
    }
    const int result = real(old_dir, old_name, new_dir, new_name, flags);
    if (result == 0) {
        const int saved = errno;
        file_placed();
        errno = saved;
    }
    return result;
}

extern "C" int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    using Renameat = int (*)(int, const char*, int, const char*);
    static const auto real = next<Renameat>("renameat");
    stop_once_if("VOXA_TEST_STOP_BEFORE_RENAME", rename_stopped);
    if (fails_with_eio("renameat")) {
        return -1;
    }
    const int result = real(old_dir, old_name, new_dir, new_name);
    if (result == 0) {
        const int saved = errno;
        file_placed();
        errno = saved;
    }
    return result;
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
    using Unlinkat = int (*)(int, const char*, int);
    static const auto real = next<Unlinkat>("unlinkat");
    stop_once_if("VOXA_TEST_STOP_BEFORE_UNLINK", unlink_stopped);
    if (fails_with_eio("unlinkat")) {
        return -1;
    }
    const int result = real(dir, name, flags);
    const int saved = errno;
    stop_once_if("VOXA_TEST_STOP_AFTER_UNLINK", after_unlink_stopped);
    errno = saved;
    return result;
}

extern "C" int close(int fd) {
    using Close = int (*)(int);
    static const auto real = next<Close>("close");
    if (!nameless_close_stopped && is_set("VOXA_TEST_STOP_BEFORE_CLOSING_NAMELESS")) {
        const int saved = errno;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) {
            stop_once_if("VOXA_TEST_STOP_BEFORE_CLOSING_NAMELESS", nameless_close_stopped);
        }
        errno = saved;
    }
    return real(fd);
}

// Whether `name` is the one VOXA_TEST_STOP_AFTER_LOOK stops after, at its N-th look.
bool stops_after_look_at(const char* name) {
    const char* chosen = std::getenv("VOXA_TEST_STOP_AFTER_LOOK");
    const char* colon = chosen != nullptr ? std::strrchr(chosen, ':') : nullptr;
    if (colon == nullptr || look_stopped ||
        std::strncmp(name, chosen, static_cast<std::size_t>(colon - chosen)) != 0 ||
        name[colon - chosen] != '\0') {
        return false;
    }
    return ++looks_at_name == std::atol(colon + 1);
}

// The programs are built with 64-bit offsets: their openat is this one.
extern "C" int openat64(int dir, const char* name, int flags, ...) {
    using Openat = int (*)(int, const char*, int, ...);
    static const auto real = next<Openat>("openat64");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const bool new_file =
        (flags & O_TMPFILE) == O_TMPFILE || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if (const char* stop = std::getenv("VOXA_TEST_STOP_BEFORE_NEW_FILE");
        new_file && stop != nullptr && ++new_files_begun == std::atol(stop)) {
        raise(SIGSTOP);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        if (is_set("VOXA_TEST_NO_UNNAMED_FILES")) {
            errno = EOPNOTSUPP;
            return -1;
        }
        if (no_room_for_new_file()) {
            return -1;
        }
    } else if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && no_room_for_new_file()) {
        return -1;
    }
    return real(dir, name, flags, mode);
}

// The programs are built with 64-bit offsets: their fstatat is this one.
extern "C" int fstatat64(int dir, const char* name, struct stat64* st, int flags) {
    using Fstatat = int (*)(int, const char*, struct stat64*, int);
    static const auto real = next<Fstatat>("fstatat64");
    static bool swapped = false;
    const int result = real(dir, name, st, flags);
    const char* replaced = std::getenv("VOXA_TEST_SWAP_AFTER_LOOK");
    const char* file_replaced = std::getenv("VOXA_TEST_SWAP_FILE_AFTER_LOOK");
    const bool swaps_link =
        replaced != nullptr && S_ISLNK(st->st_mode) && std::strcmp(name, replaced) == 0;
    const bool swaps_file =
        file_replaced != nullptr && S_ISREG(st->st_mode) && std::strcmp(name, file_replaced) == 0;
    if (result == 0 && !swapped && (flags & AT_SYMLINK_NOFOLLOW) != 0 &&
        (swaps_link || swaps_file)) {
        swapped = true;
        using Renameat = int (*)(int, const char*, int, const char*);
        static const auto rename_at = next<Renameat>("renameat");
        char swap[4096];
        std::snprintf(swap, sizeof swap, "%s.swap", name);
        const int saved = errno;
        rename_at(dir, swap, dir, name);  // the run's look has been answered already
        errno = saved;
    }
    if ((flags & AT_SYMLINK_NOFOLLOW) != 0 && stops_after_look_at(name)) {
        const int saved = errno;
        look_stopped = true;
        raise(SIGSTOP);
        errno = saved;
    }
    return result;
}

extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const auto real = next<Fsync>("fsync");
    stop_once_if("VOXA_TEST_STOP_BEFORE_FLUSH", flush_stopped);
    const char* failing_content = std::getenv("VOXA_TEST_EIO_IN_FLUSH_OF");
    // looked at only for the switches that need it, which add that call
    const bool needs_kind = is_set("VOXA_TEST_SIGIO_BEFORE_FLUSH") ||
                            is_set("VOXA_TEST_COUNT_FLUSHES") || failing_content != nullptr;
    struct stat st;
    const bool regular = needs_kind && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    (regular ? file_flushes : directory_flushes).fetch_add(1, std::memory_order_relaxed);
    if (is_set("VOXA_TEST_SIGIO_BEFORE_FLUSH") && regular) {
        kill(getpid(), SIGIO);  // to the process, as a lease's break comes
    }
    if (fails_with_eio("fsync")) {
        return -1;
    }
    if (failing_content != nullptr && regular && begins_with(fd, failing_content)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const auto real = next<Read>("read");
    reads.fetch_add(1, std::memory_order_relaxed);
    if (fails_with_eio("read")) {
        return -1;
    }
    return real(fd, buffer, size);
}

// The standard streams go through the C library's own write, which this does not reach: only the
// program's own writes to its files fail.
extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const auto real = next<Write>("write");
    if (fails_with_eio("write")) {
        return -1;
    }
    return real(fd, buffer, size);
}

extern "C" int faccessat(int dir, const char* name, int mode, int flags) {
    using Faccessat = int (*)(int, const char*, int, int);
    static const auto real = next<Faccessat>("faccessat");
    if (fails_with_eio("faccessat")) {
        return -1;
    }
    return real(dir, name, mode, flags);
}

extern "C" int fchmod(int fd, mode_t mode) {
    using Fchmod = int (*)(int, mode_t);
    static const auto real = next<Fchmod>("fchmod");
    if (fails_with_eio("fchmod")) {
        return -1;
    }
    return real(fd, mode);
}

extern "C" int linkat(int old_dir, const char* old_name, int new_dir, const char* new_name,
                      int flags) {
    using Linkat = int (*)(int, const char*, int, const char*, int);
    static const auto real = next<Linkat>("linkat");
    if (fails_with_eio("linkat")) {
        return -1;
    }
    return real(old_dir, old_name, new_dir, new_name, flags);
}

extern "C" int fremovexattr(int fd, const char* name) {
    using Fremovexattr = int (*)(int, const char*);
    static const auto real = next<Fremovexattr>("fremovexattr");
    if (fails_with_eio("fremovexattr")) {
        return -1;
    }
    return real(fd, name);
}

extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    using Fgetxattr = ssize_t (*)(int, const char*, void*, size_t);
    static const auto real = next<Fgetxattr>("fgetxattr");
    if (fails_with_eio("fgetxattr")) {
        return -1;
    }
    return real(fd, name, value, size);
}

namespace {

// Whether a look at `fd` is to fail: only a new file of the run, by its name.
bool new_file_look_fails(int fd) {
    const int saved = errno;
    char path[4096];
    const bool fails = std::getenv("VOXA_TEST_EIO_IN") != nullptr &&
                       std::strstr(name_of_descriptor(fd, path), ".tmp-") != nullptr &&
                       fails_with_eio("fstat");
    if (!fails) {
        errno = saved;
    }
    return fails;
}

}  // namespace

// The programs are built with 64-bit offsets: their fstat is this one.
extern "C" int fstat64(int fd, struct stat64* st) {
    using Fstat = int (*)(int, struct stat64*);
    static const auto real = next<Fstat>("fstat64");
    if (new_file_look_fails(fd)) {
        return -1;
    }
    return real(fd, st);
}

namespace {

// Whether a lease on `fd` is to be refused: on every file, or on the files of one name.
bool lease_refused(int fd) {
    if (is_set("VOXA_TEST_NO_LEASE")) {
        return true;
    }
    const char* name = std::getenv("VOXA_TEST_NO_LEASE_FOR");
    if (name == nullptr) {
        return false;
    }
    char path[4096];
    name_of_descriptor(fd, path);
    const char* base = std::strrchr(path, '/');
    return std::strcmp(base != nullptr ? base + 1 : path, name) == 0;
}

}  // namespace

// With 64-bit offsets the headers name this fcntl64, which the programs call; every argument
// they pass fits a long.
#define VOXA_FCNTL(name)                                                         \
    extern "C" int name(int fd, int command, ...) {                              \
        va_list args;                                                            \
        va_start(args, command);                                                 \
        const long argument = va_arg(args, long);                                \
        va_end(args);                                                            \
        using Fcntl = int (*)(int, int, ...);                                    \
        static const auto real = next<Fcntl>(#name);                             \
        if (command == F_SETLEASE && argument != F_UNLCK && lease_refused(fd)) { \
            errno = EINVAL;                                                      \
            return -1;                                                           \
        }                                                                        \
        const int result = real(fd, command, argument);                          \
        if (command == F_SETLEASE && argument != F_UNLCK && result == 0) {       \
            stop_once_if("VOXA_TEST_STOP_AFTER_LEASE", lease_stopped);           \
        }                                                                        \
        return result;                                                           \
    }
VOXA_FCNTL(fcntl)
