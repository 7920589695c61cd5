// The Windows side of safe_file.h. The descriptors in the class are C runtime descriptors wrapping
// Win32 handles, so the header stays one for both hosts.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>

#include "safefile/safe_file.h"

namespace voxa {
namespace {

// The temporary file being written, for the console control handler to remove. The handler runs
// on a thread of its own: the lock keeps it from seeing a name half made, or one already renamed.
SRWLOCK pending_lock = SRWLOCK_INIT;
const char* pending_temp = nullptr;

class PendingLock {
  public:
    PendingLock() { AcquireSRWLockExclusive(&pending_lock); }
    ~PendingLock() { ReleaseSRWLockExclusive(&pending_lock); }
    PendingLock(const PendingLock&) = delete;
    PendingLock& operator=(const PendingLock&) = delete;
};

// Ctrl-C, Ctrl-Break and closing the console window end the run as SIGINT does elsewhere. The
// lock is never released: the process ends here, whatever the main thread was about to do.
BOOL WINAPI remove_pending_and_exit(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    AcquireSRWLockExclusive(&pending_lock);
    if (pending_temp != nullptr) {
        DeleteFileA(pending_temp);  // opened with FILE_SHARE_DELETE: gone when we end
    }
    // no exit handlers: the main thread may hold the locks of the C runtime
    TerminateProcess(GetCurrentProcess(), 1);
    return TRUE;
}

void install_handler_once() {
    static bool installed = false;
    if (!installed) {
        installed = true;
        // a Ctrl-C ignored by whoever started us stays ignored: the system does not call us then
        SetConsoleCtrlHandler(remove_pending_and_exit, TRUE);
    }
}

// ERROR_DISK_QUOTA_EXCEEDED, which not every SDK names
constexpr DWORD kDiskQuotaExceeded = 1295;

bool is_space_error(DWORD err) {
    return err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL || err == kDiskQuotaExceeded ||
           err == ERROR_FILE_TOO_LARGE;
}

ReplaceStatus write_status(DWORD err) {
    return is_space_error(err) ? ReplaceStatus::disk_full : ReplaceStatus::write_failed;
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// "\\?\C:\x" is C:\x, "\\?\UNC\server\share" is \\server\share: names a user would type.
std::string without_long_path_prefix(const std::string& path) {
    if (path.rfind("\\\\?\\UNC\\", 0) == 0) {
        return "\\" + path.substr(7);
    }
    if (path.rfind("\\\\?\\", 0) == 0) {
        return path.substr(4);
    }
    return path;
}

// The file a path finally names: a symbolic link or junction is followed to its end, so that the
// new file replaces the target and leaves the link in place.
bool resolve_target(const std::string& path, std::string& resolved) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        resolved = path;
        return true;
    }
    HANDLE file =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;  // a dangling link
    }
    std::string final_path(MAX_PATH, '\0');
    DWORD length = GetFinalPathNameByHandleA(file, final_path.data(),
                                             static_cast<DWORD>(final_path.size()), 0);
    if (length >= final_path.size()) {
        final_path.resize(length);
        length = GetFinalPathNameByHandleA(file, final_path.data(),
                                           static_cast<DWORD>(final_path.size()), 0);
    }
    CloseHandle(file);
    if (length == 0 || length >= final_path.size()) {
        return false;
    }
    final_path.resize(length);
    resolved = without_long_path_prefix(final_path);
    return true;
}

// Six characters for the XXXXXX of the pattern. Uniqueness comes from CREATE_NEW; this only makes
// a clash with another run unlikely.
void fill_unique_suffix(std::string& name) {
    static std::uint64_t state = 0;
    if (state == 0) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        state = static_cast<std::uint64_t>(now.QuadPart) ^
                (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32);
    }
    state += 0x9E3779B97F4A7C15ull;  // splitmix64
    std::uint64_t bits = state;
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
    bits ^= bits >> 31;
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
        name[i] = kLetters[bits % (sizeof kLetters - 1)];
        bits /= sizeof kLetters - 1;
    }
}

// The attributes a user sets and expects to keep; read-only never gets here.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

void InputFile::close() {
    if (fd_ >= 0) {
        _close(fd_);
        fd_ = -1;
    }
}

OpenStatus InputFile::open(const std::string& path) {
    // Backup semantics let a directory be opened too, so that it is told apart from a file we may
    // not read; it is refused below.
    HANDLE file = CreateFileA(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return OpenStatus::cannot_open;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // a console, NUL, a pipe...: never a disk file
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(file);
        return OpenStatus::not_regular;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        return OpenStatus::cannot_open;
    }
    fd_ = fd;
    return OpenStatus::ok;
}

long InputFile::read(void* buffer, std::size_t size) {
    DWORD got = 0;
    const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(handle_of(fd_), buffer, want, &got, nullptr)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<long>(got);
}

ReplaceStatus FileReplacement::begin(const std::string& target) {
    discard();
    used_ = 0;
    write_errno_ = 0;
    if (!resolve_target(target, target_)) {
        temp_path_ = target + ".tmp-XXXXXX";
        return ReplaceStatus::cannot_create_temp;
    }
    // Beside the target, so the final move stays on one volume and is a rename.
    const std::string pattern = target_ + ".tmp-XXXXXX";
    install_handler_once();
    PendingLock lock;
    temp_path_ = pattern;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fill_unique_suffix(temp_path_);
        // CREATE_NEW: never a file that someone else made; no sharing but deletion while we write
        HANDLE file = CreateFileA(temp_path_.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
                continue;
            }
            break;
        }
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(file);
            DeleteFileA(temp_path_.c_str());
            break;
        }
        fd_ = fd;
        pending_temp = temp_path_.c_str();
        return ReplaceStatus::ok;
    }
    temp_path_ = pattern;  // the last name tried means nothing to the user
    return ReplaceStatus::cannot_create_temp;
}

void FileReplacement::flush_buffer() {
    const char* data = buffer_.data();
    std::size_t left = used_;
    used_ = 0;
    // after a failure the rest is dropped: commit() reports the first error
    while (left > 0 && write_errno_ == 0) {
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD done = 0;
        if (!WriteFile(handle_of(fd_), data, chunk, &done, nullptr)) {
            write_errno_ = static_cast<int>(GetLastError());
            break;
        }
        data += done;
        left -= done;
    }
}

ReplaceStatus FileReplacement::commit() {
    if (fd_ < 0) {
        return ReplaceStatus::cannot_create_temp;
    }
    flush_buffer();
    if (write_errno_ != 0) {
        ReplaceStatus status = write_status(static_cast<DWORD>(write_errno_));
        discard();
        return status;
    }
    // The move needs only a writable directory; a write-protected file must stay as it is,
    // whether the read-only attribute or the file's permissions protect it.
    const DWORD attributes = GetFileAttributesA(target_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        discard();
        return ReplaceStatus::not_writable;
    }
    HANDLE probe = CreateFileA(target_.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        discard();
        return ReplaceStatus::not_writable;
    }
    CloseHandle(probe);
    HANDLE file = handle_of(fd_);
    if (!FlushFileBuffers(file)) {
        ReplaceStatus status = write_status(GetLastError());
        discard();
        return status;
    }
    int fd = fd_;
    fd_ = -1;
    if (_close(fd) != 0) {
        discard();
        return ReplaceStatus::write_failed;
    }
    const DWORD kept = attributes & kKeptAttributes;
    SetFileAttributesA(temp_path_.c_str(), kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
    PendingLock lock;
    // WRITE_THROUGH: returns once the move itself is on disk
    if (!MoveFileExA(temp_path_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temp_path_.c_str());
        pending_temp = nullptr;
        return ReplaceStatus::replace_failed;
    }
    pending_temp = nullptr;
    return ReplaceStatus::ok;
}

void FileReplacement::discard() {
    PendingLock lock;
    if (fd_ >= 0) {
        _close(fd_);
        fd_ = -1;
    }
    if (pending_temp != nullptr && pending_temp == temp_path_.c_str()) {
        DeleteFileA(temp_path_.c_str());
        pending_temp = nullptr;
    }
    used_ = 0;
}

}  // namespace voxa
