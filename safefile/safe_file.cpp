// The life of a replacement, the same on every host; host_*.cpp give the steps.
//
// States:
//   idle       nothing open: a new FileReplacement, or one after commit() or discard().
//   begun      begin() took the input file and made the new file beside it, without a name
//              where the file system can (nobody can reach it then), else under a fresh name
//              "<name>.tmp-XXXXXX" created 0600 and only if no such name existed. The host's
//              one pending record knows it, so that an interruption removes it.
//   writing    write(), put() and reserve() fill the buffer, which goes to the new file a
//              block at a time; the first failed write is kept, and nothing more is written.
//   committing finish() takes steps 1 to 5, which may take long and where an interruption still
//              ends the run; commit(), called with interruptions held until the file is
//              reported, takes the rest (and the first five if finish() was not called):
//                1. the last block is written; a failed write ends it here;
//                2. the input must be as it was at the open (size, modification and change
//                   times): another writer's change is never undone;
//                3. room asked for ahead and not used is given back;
//                4. the owner, the access control list (exactly, or none), the extended
//                   attributes and the mode are given, after the last write and truncation,
//                   so that nothing clears them; set-id bits and capabilities are only tried,
//                   while the mode is still 0600, so that one that cannot be kept stops here;
//                5. the new file is flushed to disk;
//              with interruptions held:
//                6. a file without a name gets one, "<name>.tmp-XXXXXX";
//                7. the input must still be as it was;
//                8. the new file and the target swap names where the file system can; what
//                   came out must then be the file read, unchanged, and what went in our own,
//                   or they swap back; elsewhere both names are checked, then the new file is
//                   renamed over the target;
//                9. set-id bits and capabilities, given only now that the file is reached
//                   through the target's name alone, and flushed again; where names were
//                   swapped, a failure here swaps them back;
//               10. the old file's last name goes;
//              then, interruptions released:
//               11. the directory is flushed, so that the new name is on disk before the
//                   caller says the file is done.
//              Back to idle, with the input closed.
//   A failure at any step up to 9, or discard(), or the destructor, removes the new file (its
//   name only if that name still holds our own file) and leaves the target as it was.
#include "safefile/safe_file.h"

#include <algorithm>
#include <cstring>

#include "safefile/host.h"

namespace voxa {
namespace {

constexpr const char* kTempSuffix = ".tmp-XXXXXX";
constexpr std::size_t kTempSuffixLength = sizeof ".tmp-XXXXXX" - 1;
constexpr std::size_t kRandomLength = 6;
constexpr int kNameAttempts = 100;
// How much written content may wait in memory before its writing to disk is started.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// "<name>.tmp-XXXXXX", the name cut short where the whole would be too long a name or path: a
// file with the longest name allowed still gets its temporary file beside it.
std::string temp_pattern_for(const std::string& dir_path, const std::string& name) {
    std::size_t keep = std::min(name.size(), host::max_name_length() - kTempSuffixLength);
    const std::size_t dir_length = dir_path.size() + 1;
    const std::size_t max_path = host::max_path_length();
    if (dir_length + kTempSuffixLength < max_path) {
        keep = std::min(keep, max_path - dir_length - kTempSuffixLength);
    }
#ifdef _WIN32
    // names are characters there, not bytes: a cut inside one's UTF-8 would make another one
    while (keep > 0 && keep < name.size() &&
           (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
        --keep;
    }
#endif
    return name.substr(0, keep) + kTempSuffix;
}

void fill_random_suffix(std::string& name) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t bits = host::random_bits();
    for (std::size_t i = name.size() - kRandomLength; i < name.size(); ++i) {
        name[i] = kLetters[bits % (sizeof kLetters - 1)];
        bits /= sizeof kLetters - 1;
    }
}

// What a message that already names the refusal adds: only that another program holds the file.
FailureCause in_use_or_none(FailureCause cause) {
    return cause == FailureCause::file_in_use ? cause : FailureCause::none;
}

ReplaceStatus write_status(int error) {
    return host::is_space_error(error) ? ReplaceStatus::disk_full : ReplaceStatus::write_failed;
}

// Whether the file read is still as it was when it was opened.
bool unchanged_since_open(host::Handle file, const FileVersion& seen) {
    FileVersion now;
    return host::version_of(file, now) && now == seen;
}

// The same once it was moved to another name, which sets its change time.
bool content_unchanged_since_open(host::Handle file, const FileVersion& seen) {
    FileVersion now;
    return host::version_of(file, now) && now.size == seen.size &&
           now.modified_ns == seen.modified_ns;
}

// Holds interruptions for as long as it lives.
class InterruptionHold {
  public:
    InterruptionHold() { host::hold_interruptions(saved_); }
    ~InterruptionHold() { host::release_interruptions(saved_); }
    InterruptionHold(const InterruptionHold&) = delete;
    InterruptionHold& operator=(const InterruptionHold&) = delete;

  private:
    HeldInterruptions saved_;
};

}  // namespace

const char* cause_text(FailureCause cause) {
    switch (cause) {
        case FailureCause::none:
            return "";
        case FailureCause::too_many_open_files:
            return " (trop de fichiers ouverts)";
        case FailureCause::no_inode_left:
            return " (plus d'inode libre)";
        case FailureCause::no_space_left:
            return " (plus de place sur le disque)";
        case FailureCause::quota_exceeded:
            return " (quota depasse)";
        case FailureCause::path_too_long:
            return " (chemin trop long)";
        case FailureCause::permission_denied:
            return " (permission refusee)";
        case FailureCause::too_many_links:
            return " (trop de liens symboliques)";
        case FailureCause::read_only_file_system:
            return " (systeme de fichiers en lecture seule)";
        case FailureCause::input_output_error:
            return " (erreur d'entree-sortie)";
        case FailureCause::out_of_memory:
            return " (pas assez de memoire)";
        case FailureCause::file_in_use:
            return " (fichier utilise par un autre programme)";
    }
    return "";
}

void UniqueHandle::reset(std::intptr_t handle) {
    if (handle_ != kNone) {
        host::close_handle(handle_);
    }
    handle_ = handle;
}

OpenStatus InputFile::open(const std::string& path) {
    close();
    const OpenStatus status = host::open_input(path, file_, dir_, name_, identity_, version_);
    cause_ =
        status == OpenStatus::cannot_open ? host::last_failure_cause(nullptr) : FailureCause::none;
    return status;
}

long InputFile::read(void* buffer, std::size_t size) {
    const long got = host::read_input(file_.get(), buffer, size);
    if (got < 0) {
        cause_ = in_use_or_none(host::last_failure_cause(nullptr));
    }
    return got;
}

void InputFile::close() {
    file_.reset();
    dir_.handle.reset();
}

FileReplacement::FileReplacement(std::size_t buffer_size)
    : buffer_(buffer_size < STREAM_BUFFER_SIZE ? STREAM_BUFFER_SIZE : buffer_size) {}

FileReplacement::~FileReplacement() {
    discard();
}

FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
    if (this != &other) {
        discard();
        buffer_ = std::move(other.buffer_);
        used_ = std::exchange(other.used_, 0);
        write_error_ = other.write_error_;
        reserved_ = other.reserved_;
        written_ = other.written_;
        flushing_from_ = other.flushing_from_;
        input_ = std::move(other.input_);
        temp_ = std::move(other.temp_);
        unnamed_ = other.unnamed_;
        temp_identity_ = other.temp_identity_;
        temp_name_ = std::move(other.temp_name_);
        temp_path_ = std::move(other.temp_path_);
        cause_ = other.cause_;
        finished_ = other.finished_;
        privileges_ = std::move(other.privileges_);
    }
    return *this;
}

ReplaceStatus FileReplacement::begin(InputFile&& input) {
    discard();
    write_error_ = 0;
    finished_ = false;
    cause_ = FailureCause::none;
    const std::string pattern = temp_pattern_for(input.dir_.path, input.name_);
    temp_path_ = input.dir_.path + pattern;
    if (!input.is_open() || !host::claim_pending()) {
        return ReplaceStatus::cannot_create_temp;
    }
    input_ = std::move(input);
    const Directory& dir = input_.dir_;
    if (!host::may_write(dir, input_.name_)) {
        cause_ = in_use_or_none(host::last_failure_cause(&dir));
        end_pending();
        return ReplaceStatus::not_writable;
    }
    InterruptionHold hold;
    unnamed_ = host::create_unnamed(dir, temp_);
    std::string name = pattern;
    for (int attempt = 0; !unnamed_ && attempt < kNameAttempts; ++attempt) {
        fill_random_suffix(name);
        bool taken = false;
        if (host::create_exclusive(dir, name, temp_, taken)) {
            temp_name_ = name;
            temp_path_ = dir.path + name;
            host::name_pending(dir, temp_name_);
            break;
        }
        if (!taken) {
            break;
        }
    }
    if (!temp_.is_open() || !host::identity_of(temp_.get(), temp_identity_)) {
        cause_ = host::last_failure_cause(&dir);
        end_pending();
        temp_path_ = dir.path + pattern;
        return ReplaceStatus::cannot_create_temp;
    }
    written_ = 0;
    flushing_from_ = 0;
    reserved_ = host::reserve_space(temp_.get(), input_.file_.get());
    return ReplaceStatus::ok;
}

void FileReplacement::write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        if (used_ == buffer_.size()) {
            flush_buffer();
        }
        std::size_t room = buffer_.size() - used_;
        std::size_t chunk = size < room ? size : room;
        std::memcpy(buffer_.data() + used_, bytes, chunk);
        used_ += chunk;
        bytes += chunk;
        size -= chunk;
    }
}

char* FileReplacement::reserve(std::size_t size) {
    if (buffer_.size() - used_ < size) {
        flush_buffer();
        if (buffer_.size() < size) {
            buffer_.resize(size);
        }
    }
    return buffer_.data() + used_;
}

void FileReplacement::take_back(std::uint64_t count) {
    if (count <= used_) {
        used_ -= count;
        return;
    }
    count -= used_;
    used_ = 0;
    const std::uint64_t size = count < written_ ? written_ - count : 0;
    if (write_error_ == 0 && temp_.is_open()) {
        write_error_ = host::truncate_output(temp_.get(), size);
    }
    written_ = size;
    flushing_from_ = std::min(flushing_from_, size);
}

void FileReplacement::flush_buffer() {
    const std::size_t size = used_;
    used_ = 0;
    // after a failure the rest is dropped: commit() reports the first error
    if (write_error_ == 0 && temp_.is_open()) {
        write_error_ = host::write_all(temp_.get(), buffer_.data(), size);
        written_ += size;
        if (written_ - flushing_from_ >= kWritebackStep) {
            host::start_writeback(temp_.get(), flushing_from_, written_ - flushing_from_);
            flushing_from_ = written_;
        }
    }
}

ReplaceStatus FileReplacement::finish() {
    if (!pending()) {
        return ReplaceStatus::cannot_create_temp;
    }
    if (finished_) {
        return ReplaceStatus::ok;
    }
    flush_buffer();
    if (write_error_ != 0) {
        const ReplaceStatus status = write_status(write_error_);
        discard();
        return status;
    }
    const host::Handle input = input_.file_.get();
    if (!unchanged_since_open(input, input_.version_)) {
        discard();
        return ReplaceStatus::changed;
    }
    if (reserved_) {
        host::release_unused_space(temp_.get());
    }
    privileges_ = host::privileges_of(input);
    if (host::keep_metadata(input, temp_.get(), privileges_) != 0) {
        discard();
        return ReplaceStatus::replace_failed;
    }
    const int error = host::flush_file(temp_.get());
    if (error != 0) {
        discard();
        return write_status(error);
    }
    finished_ = true;
    return ReplaceStatus::ok;
}

ReplaceStatus FileReplacement::commit() {
    ReplaceStatus status = finish();
    if (status != ReplaceStatus::ok) {
        return status;
    }
    {
        InterruptionHold hold;
        status = give_name();
        if (status == ReplaceStatus::ok &&
            !unchanged_since_open(input_.file_.get(), input_.version_)) {
            status = ReplaceStatus::changed;
        }
        if (status == ReplaceStatus::ok) {
            status = take_target_name();
        }
        if (status != ReplaceStatus::ok) {
            remove_temp();
        }
        end_pending();
        if (status == ReplaceStatus::ok) {
            host::flush_directory(input_.dir_);
        }
    }
    input_.close();
    return status;
}

ReplaceStatus FileReplacement::give_name() {
    if (!unnamed_) {
        return ReplaceStatus::ok;
    }
    std::string name = temp_pattern_for(input_.dir_.path, input_.name_);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        fill_random_suffix(name);
        bool taken = false;
        if (host::link_unnamed(input_.dir_, temp_.get(), name, taken)) {
            temp_name_ = name;
            temp_path_ = input_.dir_.path + name;
            host::name_pending(input_.dir_, temp_name_);
            return ReplaceStatus::ok;
        }
        if (!taken) {
            break;
        }
    }
    return ReplaceStatus::replace_failed;
}

bool FileReplacement::give_privileges() {
    return !privileges_.any() || (host::give_privileges(temp_.get(), privileges_) == 0 &&
                                  host::flush_file(temp_.get()) == 0);
}

// Someone who may write the directory could have put another file under either name since we
// opened them: then the target keeps what it holds.
ReplaceStatus FileReplacement::take_target_name() {
    const Directory& dir = input_.dir_;
    FileIdentity now_target;
    FileIdentity now_temp;
    switch (host::exchange_in(dir, temp_name_, input_.name_)) {
        case host::Exchange::done: {
            // what came out must be the file read, unchanged, and what went in our own
            ReplaceStatus status = ReplaceStatus::changed;
            if (host::identity_at(dir, temp_name_, now_temp) && now_temp == input_.identity_ &&
                host::identity_at(dir, input_.name_, now_target) && now_target == temp_identity_ &&
                content_unchanged_since_open(input_.file_.get(), input_.version_)) {
                status = give_privileges() ? ReplaceStatus::ok : ReplaceStatus::replace_failed;
            }
            if (status != ReplaceStatus::ok) {
                host::exchange_in(dir, temp_name_, input_.name_);
                return status;
            }
            // the old file's last name
            host::unname_pending();
            host::remove_in(dir, temp_name_);
            temp_name_.clear();
            return ReplaceStatus::ok;
        }
        case host::Exchange::name_missing:
            return ReplaceStatus::changed;
        case host::Exchange::failed:
            return ReplaceStatus::replace_failed;
        case host::Exchange::unsupported:
            break;
    }
    if (!host::identity_at(dir, input_.name_, now_target) || now_target != input_.identity_ ||
        !host::identity_at(dir, temp_name_, now_temp) || now_temp != temp_identity_) {
        return ReplaceStatus::changed;
    }
    // held open until now, so that no file system can give the file read another identity;
    // Windows cannot rename over a file that is still open
    input_.file_.reset();
    if (!host::rename_in(dir, temp_name_, input_.name_)) {
        cause_ = in_use_or_none(host::last_failure_cause(&dir));
        return ReplaceStatus::replace_failed;
    }
    host::unname_pending();
    temp_name_.clear();
    // where names cannot be swapped (FAT, FUSE, NFS: file systems with no capabilities), set-id
    // bits that the check before gave way to cannot fail now
    return give_privileges() ? ReplaceStatus::ok : ReplaceStatus::replace_failed;
}

void FileReplacement::remove_temp() {
    // Only a name that still holds our own file goes: a stranger may have put hers there.
    FileIdentity now;
    if (!temp_name_.empty() && host::identity_at(input_.dir_, temp_name_, now) &&
        now == temp_identity_) {
        host::remove_in(input_.dir_, temp_name_);
    }
    temp_name_.clear();
}

void FileReplacement::end_pending() {
    temp_.reset();
    host::end_pending();
}

void FileReplacement::discard() {
    used_ = 0;
    if (!pending()) {
        if (input_.is_open()) {  // begun but refused
            input_.close();
        }
        return;
    }
    {
        InterruptionHold hold;
        temp_.reset();
        remove_temp();
        host::end_pending();
    }
    input_.close();
}

InterruptionsDeferred::InterruptionsDeferred() {
    host::hold_interruptions(saved_);
}

InterruptionsDeferred::~InterruptionsDeferred() {
    host::release_interruptions(saved_);
}

}  // namespace voxa
