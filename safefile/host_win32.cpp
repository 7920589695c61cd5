// The Windows primitives of a replacement. Win32 has no calls relative to a directory handle, so
// files are named by the path of their resolved directory; the identity check before the move
// compares the file index of the name with the one of the file that was read.
//
// Inside the programs a path is UTF-8; every call here takes it in UTF-16, made absolute and
// given the \\?\ form where it is long, so that any name and any length the file system holds
// can be reached.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/wide_text.h"
#include "safefile/host.h"

namespace voxa {

namespace host {
namespace {

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
    return text.rfind(prefix, 0) == 0;
}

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
std::wstring without_long_path_prefix(const std::wstring& path) {
    if (starts_with(path, L"\\\\?\\UNC\\")) {
        return L"\\" + path.substr(7);
    }
    if (starts_with(path, L"\\\\?\\")) {
        return path.substr(4);
    }
    return path;
}

// The file a path finally names: a symbolic link or junction is followed to its end, so that the
// new file replaces the target and leaves the link in place.
bool resolve_target(const std::string& path, std::string& resolved) {
    const std::wstring wide = host_path(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        resolved = path;
        return true;
    }
    HANDLE file =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;  // a dangling link
    }
    std::wstring final_path(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, final_path.data(),
                                             static_cast<DWORD>(final_path.size()), 0);
    if (length >= final_path.size()) {
        final_path.resize(length);
        length = GetFinalPathNameByHandleW(file, final_path.data(),
                                           static_cast<DWORD>(final_path.size()), 0);
    }
    CloseHandle(file);
    if (length == 0 || length >= final_path.size()) {
        return false;
    }
    final_path.resize(length);
    resolved = utf8_from_wide(without_long_path_prefix(final_path));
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
    std::vector<std::wstring> temp_paths;  // the new files that have a name now
    std::string note;                      // said on standard error by an interruption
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
    for (const std::wstring& path : state.temp_paths) {
        DeleteFileW(path.c_str());  // opened with FILE_SHARE_DELETE: gone when we end
    }
    DWORD written = 0;
    if (!state.note.empty()) {
        // a console or a file: what it could not take cannot be said otherwise now
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), state.note.data(),
                  static_cast<DWORD>(state.note.size()), &written, nullptr);
    }
    // no exit handlers: the main thread may hold the locks of the C runtime
    TerminateProcess(GetCurrentProcess(), kControlCExit);
    return TRUE;
}

// Read and write for the user running us alone, as 0600 is: a new file is never more open than
// the one it replaces, whatever the directory would have it inherit. Null if it cannot be made.
PSECURITY_DESCRIPTOR owner_only_descriptor() {
    struct OwnerOnly {
        std::vector<unsigned char> user;  // the TOKEN_USER that names us
        std::vector<unsigned char> acl;
        SECURITY_DESCRIPTOR descriptor;
        bool made = false;
    };
    static OwnerOnly owner_only = [] {
        OwnerOnly made;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return made;
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        made.user.resize(size);
        const bool known =
            size > 0 && GetTokenInformation(token, TokenUser, made.user.data(), size, &size);
        CloseHandle(token);
        if (!known) {
            return made;
        }
        PSID sid = reinterpret_cast<TOKEN_USER*>(made.user.data())->User.Sid;
        const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        made.acl.resize(acl_size);
        PACL acl = reinterpret_cast<PACL>(made.acl.data());
        made.made =
            InitializeAcl(acl, acl_size, ACL_REVISION) &&
            AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
            InitializeSecurityDescriptor(&made.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&made.descriptor, TRUE, acl, FALSE) &&
            SetSecurityDescriptorControl(&made.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        return made;
    }();
    if (!owner_only.made) {
        return nullptr;
    }
    // the descriptor points into the ACL's storage: point it there again after the copy out
    SetSecurityDescriptorDacl(&owner_only.descriptor, TRUE,
                              reinterpret_cast<PACL>(owner_only.acl.data()), FALSE);
    return &owner_only.descriptor;
}

// A privilege of ours turned on for as long as this lives, where the user holds it; off again
// after, if it was off.
class PrivilegeEnabled {
  public:
    explicit PrivilegeEnabled(const wchar_t* name) {
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                              &token_)) {
            token_ = nullptr;
            return;
        }
        TOKEN_PRIVILEGES wanted = {};
        wanted.PrivilegeCount = 1;
        wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        DWORD size = sizeof previous_;
        // AdjustTokenPrivileges succeeds without a privilege that the user does not hold
        enabled_ =
            LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token_, FALSE, &wanted, sizeof previous_, &previous_, &size) &&
            GetLastError() == ERROR_SUCCESS;
    }
    ~PrivilegeEnabled() {
        if (enabled_) {
            AdjustTokenPrivileges(token_, FALSE, &previous_, 0, nullptr, nullptr);
        }
        if (token_ != nullptr) {
            CloseHandle(token_);
        }
    }
    PrivilegeEnabled(const PrivilegeEnabled&) = delete;
    PrivilegeEnabled& operator=(const PrivilegeEnabled&) = delete;
    bool enabled() const { return enabled_; }

  private:
    HANDLE token_ = nullptr;
    TOKEN_PRIVILEGES previous_ = {};
    bool enabled_ = false;
};

// The error code of the call that just failed; one that set none still failed.
int last_error() {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? static_cast<int>(error) : static_cast<int>(ERROR_GEN_FAILURE);
}

// The parts of a file's security descriptor asked for into `descriptor`: 0, or the error that
// kept them from being read (taken before anything else may call the system).
int security_of(HANDLE file, SECURITY_INFORMATION parts, std::vector<unsigned char>& descriptor) {
    DWORD size = 0;
    // this first call only tells the size, and fails for that reason
    GetKernelObjectSecurity(file, parts, nullptr, 0, &size);
    if (size == 0) {
        return last_error();
    }
    descriptor.resize(size);
    if (!GetKernelObjectSecurity(file, parts, descriptor.data(), size, &size)) {
        return last_error();
    }
    return 0;
}

// The audit rules (SACL), only where the process holds the privilege that reads and sets them.
void keep_audit_rules(HANDLE input, HANDLE temp) {
    PrivilegeEnabled security(L"SeSecurityPrivilege");
    if (!security.enabled()) {
        return;
    }
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE from = ReOpenFile(input, ACCESS_SYSTEM_SECURITY, kShareAll, 0);
    HANDLE to = ReOpenFile(temp, ACCESS_SYSTEM_SECURITY, kShareAll, 0);
    if (from != INVALID_HANDLE_VALUE && to != INVALID_HANDLE_VALUE) {
        std::vector<unsigned char> audit;
        if (security_of(from, SACL_SECURITY_INFORMATION, audit) == 0) {
            SetKernelObjectSecurity(to, SACL_SECURITY_INFORMATION, audit.data());
        }
    }
    for (HANDLE handle : {from, to}) {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
}

// The old file's security descriptor on the new file, taken from the handle that was read, so
// that it is the rules of that very file: the access rules (DACL) exactly as they are, with
// their inherited entries and protection, since a list worked out again from the directory could
// be wider; the owner and group where the system lets them be given (to an administrator, any;
// else the new file stays ours, as chown leaves it); the audit rules where we may. 0, or the
// error that stops the replacement: access rules that cannot be kept.
int keep_security(HANDLE input, HANDLE temp) {
    DWORD volume_flags = 0;
    if (GetVolumeInformationByHandleW(input, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr,
                                      0) &&
        (volume_flags & FILE_PERSISTENT_ACLS) == 0) {
        return 0;  // FAT and the like hold no rules to keep
    }
    std::vector<unsigned char> descriptor;
    if (const int error = security_of(
            input,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            descriptor);
        error != 0) {
        return error;
    }
    unsigned char* rules = descriptor.data();
    if (!SetKernelObjectSecurity(temp, DACL_SECURITY_INFORMATION, rules)) {
        return last_error();
    }
    PrivilegeEnabled restore(L"SeRestorePrivilege");  // lets an administrator give the owner back
    SetKernelObjectSecurity(temp, OWNER_SECURITY_INFORMATION, rules);
    SetKernelObjectSecurity(temp, GROUP_SECURITY_INFORMATION, rules);
    keep_audit_rules(input, temp);
    return 0;
}

// A file that another program holds open refuses a rename over it with "access denied": only a
// file that nobody holds opens with no sharing at all.
bool held_open_elsewhere(const std::wstring& path) {
    HANDLE probe = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(probe);
    return false;
}

}  // namespace

void close_handle(Handle handle) {
    if (handle != kNoHandle) {
        CloseHandle(handle_of(handle));
    }
}

OpenStatus open_input(const std::string& path, OpenedInput& opened) {
    opened = OpenedInput();  // a dangling link is not told apart here: making one takes a privilege
    UniqueHandle& file = opened.file;
    Directory& dir = opened.dir;
    std::string resolved;
    if (!resolve_target(path, resolved)) {
        opened.error = last_error();
        return OpenStatus::cannot_open;
    }
    // Backup semantics let a directory be opened too, so that it is told apart from a file we may
    // not read; it is refused below.
    HANDLE input =
        CreateFileW(host_path(resolved).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
        opened.error = last_error();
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
    if (const int error = version_of(file.get(), opened.version); error != 0) {
        opened.error = error;
        return OpenStatus::cannot_open;
    }
    const std::size_t cut = resolved.find_last_of("\\/:");
    dir.path = cut == std::string::npos ? "" : resolved.substr(0, cut + 1);
    dir.handle.reset();
    opened.name = cut == std::string::npos ? resolved : resolved.substr(cut + 1);
    opened.identity = identity_from(info);
    return OpenStatus::ok;
}

namespace {

// The system's error codes; a sharing violation or a lock is another program holding the file.
constexpr ErrorCause kSystemErrorCauses[] = {
    {ERROR_TOO_MANY_OPEN_FILES, FailureCause::too_many_open_files},
    {ERROR_DISK_FULL, FailureCause::no_space_left},
    {ERROR_HANDLE_DISK_FULL, FailureCause::no_space_left},
    {kDiskQuotaExceeded, FailureCause::quota_exceeded},
    {ERROR_FILENAME_EXCED_RANGE, FailureCause::path_too_long},
    {ERROR_ACCESS_DENIED, FailureCause::permission_denied},
    {ERROR_WRITE_PROTECT, FailureCause::read_only_file_system},
    {ERROR_IO_DEVICE, FailureCause::input_output_error},
    {ERROR_CRC, FailureCause::input_output_error},
    {ERROR_SHARING_VIOLATION, FailureCause::file_in_use},
    {ERROR_LOCK_VIOLATION, FailureCause::file_in_use},
    {ERROR_NOT_ENOUGH_MEMORY, FailureCause::out_of_memory},
    {ERROR_OUTOFMEMORY, FailureCause::out_of_memory},
};

}  // namespace

FailureCause failure_cause_of(int error, const Directory*) {
    return cause_in(kSystemErrorCauses, error);
}

namespace {

// At most 1 GiB a read; the end of the file is no error.
int read_file(Handle file, void* buffer, std::size_t size, OVERLAPPED* at, std::size_t& got) {
    DWORD count = 0;
    const DWORD wanted = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    got = 0;
    if (!ReadFile(handle_of(file), buffer, wanted, &count, at)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : last_error();
    }
    got = count;
    return 0;
}

}  // namespace

int read_input_at(Handle file, std::uint64_t offset, void* buffer, std::size_t size,
                  std::size_t& got) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return read_file(file, buffer, size, &at, got);
}

// Sharing modes stand in for leases: a file another program writes is refused at the open.
Lease take_lease(Handle) {
    return Lease::none;
}

bool lease_broken(Handle) {
    return false;
}

unsigned lease_breaks_heard() {
    return 0;
}

bool renames_over_open_files() {
    return false;
}

int read_input(Handle file, void* buffer, std::size_t size, std::size_t& got) {
    return read_file(file, buffer, size, nullptr, got);
}

std::size_t max_name_length() {
    return 255;
}

std::size_t max_path_length() {
    return 32767;  // the \\?\ form's limit, which long paths are given
}

int version_of(Handle file, FileVersion& version) {
    FILE_BASIC_INFO basic;
    LARGE_INTEGER size;
    if (!GetFileInformationByHandleEx(handle_of(file), FileBasicInfo, &basic, sizeof basic) ||
        !GetFileSizeEx(handle_of(file), &size)) {
        return last_error();
    }
    version.size = static_cast<std::uint64_t>(size.QuadPart);
    // 100 ns steps: what is compared is only whether they moved
    version.modified_ns = basic.LastWriteTime.QuadPart;
    version.changed_ns = basic.ChangeTime.QuadPart;
    return 0;
}

int may_write(const Directory& dir, const std::string& name) {
    // whether the read-only attribute or the file's permissions protect it, or another program
    // holds it without sharing writes or its deletion, which the rename over it is
    const std::wstring path = host_path(dir.path + name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return static_cast<int>(ERROR_ACCESS_DENIED);
    }
    HANDLE probe = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    CloseHandle(probe);
    return 0;
}

int create_unnamed(const Directory&, std::uint32_t, UniqueHandle&) {
    return static_cast<int>(ERROR_NOT_SUPPORTED);  // Windows has no file without a name
}

int link_unnamed(const Directory&, Handle, const std::string&) {
    return static_cast<int>(ERROR_NOT_SUPPORTED);
}

bool is_name_taken(int error) {
    return static_cast<DWORD>(error) == ERROR_FILE_EXISTS ||
           static_cast<DWORD>(error) == ERROR_ALREADY_EXISTS;
}

bool is_name_missing(int error) {
    return static_cast<DWORD>(error) == ERROR_FILE_NOT_FOUND ||
           static_cast<DWORD>(error) == ERROR_PATH_NOT_FOUND;
}

bool is_exchange_unsupported(int error) {
    return static_cast<DWORD>(error) == ERROR_NOT_SUPPORTED;
}

int create_exclusive(const Directory& dir, const std::string& name, UniqueHandle& file) {
    // CREATE_NEW: never a file that someone else made; no sharing but deletion while we write;
    // ours alone until keep_metadata gives it the old file's rules
    SECURITY_ATTRIBUTES owner_only = {sizeof owner_only, nullptr, FALSE};
    owner_only.lpSecurityDescriptor = owner_only_descriptor();
    if (owner_only.lpSecurityDescriptor == nullptr) {
        return last_error();
    }
    HANDLE created = CreateFileW(
        host_path(dir.path + name).c_str(), GENERIC_WRITE | GENERIC_READ | WRITE_DAC | WRITE_OWNER,
        FILE_SHARE_DELETE, &owner_only, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    file.reset(handle_from(created));
    return 0;
}

bool others_may_write(const FileOwnership&) {
    return false;  // made with an access list that names only us, kept on every volume
}

void leftover_files_in(const Directory& dir, std::vector<LeftoverFile>& found) {
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileExW(host_path(dir.path + "*.tmp-??????").c_str(), FindExInfoBasic,
                                     &entry, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return;  // none, or the folder cannot be read: nothing but what is told changes
    }
    do {
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
            0) {
            ULARGE_INTEGER modified;
            modified.LowPart = entry.ftLastWriteTime.dwLowDateTime;
            modified.HighPart = entry.ftLastWriteTime.dwHighDateTime;
            // the owner is not looked at: the folder's rules, not ours, say who may make files
            found.push_back(
                {utf8_from_wide(entry.cFileName), 0, static_cast<std::int64_t>(modified.QuadPart)});
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

std::int64_t time_now_ns() {
    // in the unit and from the origin of the file times above, which are all it is compared with
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER value;
    value.LowPart = now.dwLowDateTime;
    value.HighPart = now.dwHighDateTime;
    return static_cast<std::int64_t>(value.QuadPart);
}

std::uint32_t user_id() {
    return 0;  // as every leftover found here is given
}

int open_to_read_back(const Directory& dir, const std::string& name, UniqueHandle& file) {
    HANDLE opened = CreateFileW(host_path(dir.path + name).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    file.reset(handle_from(opened));
    return 0;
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
            return last_error();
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

int give_privileges(Handle, const Privileges&) {
    return 0;
}

int truncate_output(Handle file, std::uint64_t size) {
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(handle_of(file), offset, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(handle_of(file))) {
        return last_error();
    }
    return 0;
}

int keep_metadata(const Directory&, Handle input, const FileOwnership&, Handle temp,
                  const FileOwnership&, Privileges& privileges) {
    privileges = Privileges();  // no set-id bits or capabilities here
    const int error = keep_security(handle_of(input), handle_of(temp));
    if (error != 0) {
        return error;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(input), &info)) {
        return last_error();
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

int status_of(Handle file, FileIdentity& identity, FileOwnership& ownership) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(file), &info)) {
        return last_error();
    }
    identity = identity_from(info);
    ownership = FileOwnership();  // the security descriptor is copied whole instead
    return 0;
}

int identity_at(const Directory& dir, const std::string& name, FileIdentity& identity) {
    HANDLE file =
        CreateFileW(host_path(dir.path + name).c_str(), 0,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    FileOwnership ownership;
    const int error = status_of(handle_from(file), identity, ownership);
    CloseHandle(file);
    return error;
}

int exchange_in(const Directory&, const std::string&, const std::string&) {
    return static_cast<int>(ERROR_NOT_SUPPORTED);
}

int rename_in(const Directory& dir, const std::string& from, const std::string& to) {
    const std::wstring target = host_path(dir.path + to);
    // WRITE_THROUGH: returns once the move itself is on disk
    if (MoveFileExW(host_path(dir.path + from).c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    const int error = last_error();
    return static_cast<DWORD>(error) == ERROR_ACCESS_DENIED && held_open_elsewhere(target)
               ? static_cast<int>(ERROR_SHARING_VIOLATION)
               : error;
}

int remove_in(const Directory& dir, const std::string& name) {
    return DeleteFileW(host_path(dir.path + name).c_str()) ? 0 : last_error();
}

bool same_directory(const Directory& a, const Directory& b) {
    return a.path == b.path;
}

bool interruption_waiting() {
    return interrupted.load();
}

int flush_directory(const Directory&) {
    return 0;  // the move was written through
}

namespace {

void install_console_handler_once() {
    static bool installed = false;
    if (!installed) {
        installed = true;
        // a Ctrl-C ignored by whoever started us stays ignored: the system does not call us then
        SetConsoleCtrlHandler(remove_pending_and_exit, TRUE);
    }
}

}  // namespace

bool claim_writer() {
    install_console_handler_once();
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
    state.temp_paths.push_back(host_path(dir.path + name));
    return true;
}

void remove_pending_name(const Directory& dir, const std::string& name) {
    std::vector<std::wstring>& paths = pending_state().temp_paths;
    const std::wstring path = host_path(dir.path + name);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == path) {
            paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void set_interruption_note(const std::string& line) {
    install_console_handler_once();
    PendingState& state = pending_state();
    EnterCriticalSection(&state.lock);
    state.note.assign(line, 0, std::min(line.size(), kMaxInterruptionNote));
    LeaveCriticalSection(&state.lock);
}

void hold_interruptions() {
    EnterCriticalSection(&pending_state().lock);
}

void release_interruptions() {
    LeaveCriticalSection(&pending_state().lock);
}

}  // namespace host
}  // namespace voxa
