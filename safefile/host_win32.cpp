// The Windows primitives of a replacement. Win32 has no calls relative to a directory handle, so
// files are named by the path of their resolved directory; the identity check before the move
// compares the file index of the name with the one of the file that was read.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "safefile/host.h"

namespace voxa {

bool path_exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string running_program_path() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return "";
    }
    return std::string(path, length);
}

namespace host {
namespace {

HANDLE handle_of(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

Handle handle_from(HANDLE handle) {
    return reinterpret_cast<Handle>(handle);
}

// ERROR_DISK_QUOTA_EXCEEDED, which not every SDK names
constexpr DWORD kDiskQuotaExceeded = 1295;
// how a process ended by Ctrl-C exits
constexpr UINT kControlCExit = 0xC000013A;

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

FileIdentity identity_from(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The attributes a user sets and expects to keep; read-only never gets here.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The console control handler runs on a thread of its own: the critical section keeps it from
// seeing a name half made or already renamed, and lets a hold nest.
struct PendingState {
    CRITICAL_SECTION lock;
    std::vector<std::string> temp_paths;  // the new files that have a name now
    bool writer_claimed = false;
    PendingState() { InitializeCriticalSection(&lock); }
};

std::atomic<bool> interrupted{false};

PendingState& pending_state() {
    static PendingState state;
    return state;
}

// Ctrl-C, Ctrl-Break and closing the console window end the run as Ctrl-C does by default. The
// lock is never released: the process ends here, whatever the main thread was about to do.
BOOL WINAPI remove_pending_and_exit(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    interrupted = true;  // seen by a batch that holds the lock, which then stops at once
    PendingState& state = pending_state();
    EnterCriticalSection(&state.lock);
    for (const std::string& path : state.temp_paths) {
        DeleteFileA(path.c_str());  // opened with FILE_SHARE_DELETE: gone when we end
    }
    // no exit handlers: the main thread may hold the locks of the C runtime
    TerminateProcess(GetCurrentProcess(), kControlCExit);
    return TRUE;
}

}  // namespace

void close_handle(Handle handle) {
    if (handle != kNoHandle) {
        CloseHandle(handle_of(handle));
    }
}

OpenStatus open_input(const std::string& path, UniqueHandle& file, Directory& dir,
                      std::string& name, FileIdentity& identity, FileVersion& version) {
    std::string resolved;
    if (!resolve_target(path, resolved)) {
        return OpenStatus::cannot_open;
    }
    // Backup semantics let a directory be opened too, so that it is told apart from a file we may
    // not read; it is refused below.
    HANDLE input = CreateFileA(
        resolved.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
        return OpenStatus::cannot_open;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // a console, NUL, a pipe...: never a disk file
    if (GetFileType(input) != FILE_TYPE_DISK || !GetFileInformationByHandle(input, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(input);
        return OpenStatus::not_regular;
    }
    file.reset(handle_from(input));
    if (!version_of(file.get(), version)) {
        return OpenStatus::cannot_open;
    }
    const std::size_t cut = resolved.find_last_of("\\/:");
    dir.path = cut == std::string::npos ? "" : resolved.substr(0, cut + 1);
    dir.handle.reset();
    name = cut == std::string::npos ? resolved : resolved.substr(cut + 1);
    identity = identity_from(info);
    return OpenStatus::ok;
}

FailureCause last_failure_cause(const Directory*) {
    switch (GetLastError()) {
        case ERROR_TOO_MANY_OPEN_FILES:
            return FailureCause::too_many_open_files;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return FailureCause::no_space_left;
        case kDiskQuotaExceeded:
            return FailureCause::quota_exceeded;
        case ERROR_FILENAME_EXCED_RANGE:
            return FailureCause::path_too_long;
        case ERROR_ACCESS_DENIED:
            return FailureCause::permission_denied;
        case ERROR_WRITE_PROTECT:
            return FailureCause::read_only_file_system;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return FailureCause::out_of_memory;
        default:
            return FailureCause::none;
    }
}

long read_input(Handle file, void* buffer, std::size_t size) {
    DWORD got = 0;
    const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(handle_of(file), buffer, want, &got, nullptr)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<long>(got);
}

std::size_t max_name_length() {
    return 255;
}

std::size_t max_path_length() {
    return MAX_PATH;  // the ANSI calls take no more
}

bool version_of(Handle file, FileVersion& version) {
    FILE_BASIC_INFO basic;
    LARGE_INTEGER size;
    if (!GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &basic, sizeof basic) ||
        !GetFileSizeEx(handle_of(file), &size)) {
        return false;
    }
    version.size = static_cast<std::uint64_t>(size.QuadPart);
    // 100 ns steps: what is compared is only whether they moved
    version.modified_ns = basic.LastWriteTime.QuadPart;
    version.changed_ns = basic.ChangeTime.QuadPart;
    return true;
}

bool may_write(const Directory& dir, const std::string& name) {
    // whether the read-only attribute or the file's permissions protect it
    const std::string path = dir.path + name;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return false;
    }
    HANDLE probe = CreateFileA(path.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(probe);
    return true;
}

bool create_unnamed(const Directory&, UniqueHandle&) {
    return false;  // Windows has no file without a name
}

bool link_unnamed(const Directory&, Handle, const std::string&, bool& taken) {
    taken = false;
    return false;
}

bool create_exclusive(const Directory& dir, const std::string& name, UniqueHandle& file,
                      bool& taken) {
    // CREATE_NEW: never a file that someone else made; no sharing but deletion while we write
    HANDLE created =
        CreateFileA((dir.path + name).c_str(), GENERIC_WRITE | GENERIC_READ, FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        taken = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
        return false;
    }
    taken = false;
    file.reset(handle_from(created));
    return true;
}

std::uint64_t random_bits() {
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
    return bits ^ (bits >> 31);
}

bool reserve_space(Handle, Handle) {
    return false;
}

void release_unused_space(Handle) {}

void start_writeback(Handle, std::uint64_t, std::uint64_t) {}

int write_all(Handle file, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD done = 0;
        if (!WriteFile(handle_of(file), data, chunk, &done, nullptr)) {
            return static_cast<int>(GetLastError());
        }
        if (done == 0) {
            return static_cast<int>(ERROR_WRITE_FAULT);  // no progress would loop for ever
        }
        data += done;
        size -= done;
    }
    return 0;
}

bool is_space_error(int error) {
    const DWORD err = static_cast<DWORD>(error);
    return err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL || err == kDiskQuotaExceeded ||
           err == ERROR_FILE_TOO_LARGE;
}

Privileges privileges_of(Handle) {
    return {};  // no set-id bits or capabilities here
}

int give_privileges(Handle, const Privileges&) {
    return 0;
}

int truncate_output(Handle file, std::uint64_t size) {
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(handle_of(file), offset, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(handle_of(file))) {
        return static_cast<int>(GetLastError());
    }
    return 0;
}

int keep_metadata(Handle input, Handle temp, const Privileges&) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(input), &info)) {
        return static_cast<int>(GetLastError());
    }
    const DWORD kept = info.dwFileAttributes & kKeptAttributes;
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
    // a volume that keeps no attributes is no reason to fail
    SetFileInformationByHandle(handle_of(temp), FileBasicInfo, &basic, sizeof basic);
    return 0;
}

int flush_file(Handle file) {
    if (!FlushFileBuffers(handle_of(file))) {
        const DWORD err = GetLastError();
        return err == ERROR_INVALID_FUNCTION ? 0 : static_cast<int>(err);
    }
    return 0;
}

bool identity_of(Handle file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(file), &info)) {
        return false;
    }
    identity = identity_from(info);
    return true;
}

bool identity_at(const Directory& dir, const std::string& name, FileIdentity& identity) {
    HANDLE file = CreateFileA(
        (dir.path + name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = identity_of(handle_from(file), identity);
    CloseHandle(file);
    return known;
}

Exchange exchange_in(const Directory&, const std::string&, const std::string&) {
    return Exchange::unsupported;
}

bool rename_in(const Directory& dir, const std::string& from, const std::string& to) {
    // WRITE_THROUGH: returns once the move itself is on disk
    return MoveFileExA((dir.path + from).c_str(), (dir.path + to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void remove_in(const Directory& dir, const std::string& name) {
    DeleteFileA((dir.path + name).c_str());
}

bool same_directory(const Directory& a, const Directory& b) {
    return a.path == b.path;
}

bool interruption_waiting() {
    return interrupted.load();
}

void flush_directory(const Directory&) {
    // the move was written through
}

bool claim_writer() {
    static bool installed = false;
    if (!installed) {
        installed = true;
        // a Ctrl-C ignored by whoever started us stays ignored: the system does not call us then
        SetConsoleCtrlHandler(remove_pending_and_exit, TRUE);
    }
    PendingState& state = pending_state();
    const bool free = !state.writer_claimed;
    state.writer_claimed = true;
    return free;
}

void release_writer() {
    pending_state().writer_claimed = false;
}

bool add_pending_name(const Directory& dir, const std::string& name) {
    PendingState& state = pending_state();
    if (state.temp_paths.size() >= kMaxPendingNames) {
        return false;
    }
    state.temp_paths.push_back(dir.path + name);
    return true;
}

void remove_pending_name(const Directory& dir, const std::string& name) {
    std::vector<std::string>& paths = pending_state().temp_paths;
    const std::string path = dir.path + name;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == path) {
            paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void hold_interruptions(HeldInterruptions&) {
    EnterCriticalSection(&pending_state().lock);
}

void release_interruptions(const HeldInterruptions&) {
    LeaveCriticalSection(&pending_state().lock);
}

}  // namespace host
}  // namespace voxa
