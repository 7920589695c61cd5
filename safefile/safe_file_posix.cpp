#include "safefile/safe_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace voxa {
namespace {

// The temporary file being written, for the signal handler to remove. Set and cleared only with
// the handled signals blocked, so the handler never sees a name that is half made or stale.
const char* volatile pending_temp = nullptr;

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_pending_and_exit(int) {
    const char* path = pending_temp;
    if (path != nullptr) {
        unlink(path);
    }
    _exit(1);
}

void install_handlers_once() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction action = {};
    action.sa_handler = remove_pending_and_exit;
    sigemptyset(&action.sa_mask);
    for (int sig : kHandledSignals) {
        struct sigaction old = {};
        // a signal ignored by whoever started us (nohup) stays ignored
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(sig, &action, nullptr);
    }
}

class SignalBlock {
  public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kHandledSignals) {
            sigaddset(&set, sig);
        }
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

  private:
    sigset_t saved_;
};

bool is_space_error(int err) {
    return err == ENOSPC || err == EFBIG || err == EDQUOT;
}

ReplaceStatus write_status(int err) {
    return is_space_error(err) ? ReplaceStatus::disk_full : ReplaceStatus::write_failed;
}

// The file a path finally names: a symbolic link is followed to its end, so that the rename
// replaces the target and leaves the link in place.
bool resolve_target(const std::string& path, std::string& resolved) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        resolved = path;
        return true;
    }
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return false;
    }
    resolved = real;
    std::free(real);
    return true;
}

// "<target>.tmp-XXXXXX", the target's own name cut short where the whole would be too long a
// name or path: a file with the longest name allowed still gets its temporary file beside it.
std::string temp_pattern_for(const std::string& target) {
    constexpr std::size_t suffix_length = sizeof ".tmp-XXXXXX" - 1;
    const std::size_t slash = target.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    std::size_t keep = std::min(target.size() - name_start, NAME_MAX - suffix_length);
    if (name_start + suffix_length < PATH_MAX) {
        keep = std::min(keep, PATH_MAX - 1 - name_start - suffix_length);
    }
    return target.substr(0, name_start + keep) + ".tmp-XXXXXX";
}

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void InputFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

OpenStatus InputFile::open(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return OpenStatus::cannot_open;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return OpenStatus::cannot_open;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return OpenStatus::not_regular;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    fd_ = fd;
    return OpenStatus::ok;
}

long InputFile::read(void* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0 || errno != EINTR) {
            return static_cast<long>(got);
        }
    }
}

ReplaceStatus FileReplacement::begin(const std::string& target) {
    discard();
    used_ = 0;
    write_errno_ = 0;
    if (!resolve_target(target, target_)) {
        temp_path_ = target + ".tmp-XXXXXX";
        return ReplaceStatus::cannot_create_temp;
    }
    // Beside the target, so the final rename stays on one file system and is atomic.
    const std::string pattern = temp_pattern_for(target_);
    temp_path_ = pattern;
    install_handlers_once();
    SignalBlock block;
    int fd = mkostemp(temp_path_.data(), O_CLOEXEC);
    if (fd < 0) {
        temp_path_ = pattern;  // the last name tried means nothing to the user
        return ReplaceStatus::cannot_create_temp;
    }
    fd_ = fd;
    pending_temp = temp_path_.c_str();
    return ReplaceStatus::ok;
}

void FileReplacement::flush_buffer() {
    const char* data = buffer_.data();
    std::size_t left = used_;
    used_ = 0;
    // after a failure the rest is dropped: commit() reports the first error
    while (left > 0 && write_errno_ == 0) {
        ssize_t done = ::write(fd_, data, left);
        if (done < 0) {
            if (errno != EINTR) {
                write_errno_ = errno;
            }
            continue;
        }
        data += done;
        left -= static_cast<std::size_t>(done);
    }
}

ReplaceStatus FileReplacement::commit() {
    if (fd_ < 0) {
        return ReplaceStatus::cannot_create_temp;
    }
    flush_buffer();
    if (write_errno_ != 0) {
        ReplaceStatus status = write_status(write_errno_);
        discard();
        return status;
    }
    // The rename needs only a writable directory; a write-protected file must stay as it is.
    struct stat st;
    if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0 ||
        stat(target_.c_str(), &st) != 0) {
        discard();
        return ReplaceStatus::not_writable;
    }
    // Keep the owner and group where we may; chown clears set-id bits, so the mode comes after.
    // Only root may give a file away; then the group alone is kept where we belong to it, and
    // failing that the new file is simply ours.
    if (fchown(fd_, st.st_uid, st.st_gid) != 0 &&
        fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // nothing more to try
    }
    if (fchmod(fd_, st.st_mode & 07777) != 0) {
        discard();
        return ReplaceStatus::replace_failed;
    }
    if (fsync(fd_) != 0) {
        ReplaceStatus status = write_status(errno);
        discard();
        return status;
    }
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) {
        ReplaceStatus status = write_status(errno);
        discard();
        return status;
    }
    {
        SignalBlock block;
        if (rename(temp_path_.c_str(), target_.c_str()) != 0) {
            unlink(temp_path_.c_str());
            pending_temp = nullptr;
            return ReplaceStatus::replace_failed;
        }
        pending_temp = nullptr;
    }
    // Make the rename itself durable; a directory that cannot be synced is no reason to fail.
    int dir = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return ReplaceStatus::ok;
}

void FileReplacement::discard() {
    SignalBlock block;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (pending_temp != nullptr && pending_temp == temp_path_.c_str()) {
        unlink(temp_path_.c_str());
        pending_temp = nullptr;
    }
    used_ = 0;
}

}  // namespace voxa
