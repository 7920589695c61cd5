// The order of a replacement, the same on every host: create, write, keep the access rules,
// flush, check that the name still holds the file read, rename, flush the directory; on any
// failure the temporary file goes. host_posix.cpp and host_win32.cpp give the steps.
#include "safefile/safe_file.h"

#include <algorithm>
#include <cstring>

#include "safefile/host.h"

namespace voxa {
namespace {

constexpr const char* kTempSuffix = ".tmp-XXXXXX";
constexpr std::size_t kTempSuffixLength = sizeof ".tmp-XXXXXX" - 1;
constexpr std::size_t kRandomLength = 6;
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

ReplaceStatus write_status(int error) {
    return host::is_space_error(error) ? ReplaceStatus::disk_full : ReplaceStatus::write_failed;
}

std::string joined(const std::string& dir_path, const std::string& name) {
    if (dir_path.empty()) {
        return name;
    }
    if (dir_path.back() == kPathSeparator || dir_path.back() == '/') {
        return dir_path + name;
    }
    return dir_path + kPathSeparator + name;
}

// The replacement whose temporary file exists now; a process has at most one.
const FileReplacement* pending_owner = nullptr;

}  // namespace

InputFile::~InputFile() {
    if (replacement_ != nullptr) {
        replacement_->discard();
    }
    close();
}

OpenStatus InputFile::open(const std::string& path) {
    close();
    return host::open_input(path, file_, dir_, dir_path_, name_, identity_);
}

long InputFile::read(void* buffer, std::size_t size) {
    return host::read_input(file_, buffer, size);
}

void InputFile::close() {
    host::close_handle(file_);
    file_ = kNoHandle;
    host::close_handle(dir_);
    dir_ = kNoHandle;
}

FileReplacement::FileReplacement(std::size_t buffer_size)
    : buffer_(buffer_size < STREAM_BUFFER_SIZE ? STREAM_BUFFER_SIZE : buffer_size) {}

FileReplacement::~FileReplacement() {
    discard();
}

ReplaceStatus FileReplacement::begin(InputFile& input) {
    discard();
    write_error_ = 0;
    const std::string pattern = temp_pattern_for(input.dir_path_, input.name_);
    temp_path_ = joined(input.dir_path_, pattern);
    if (pending_owner != nullptr || !input.is_open()) {
        return ReplaceStatus::cannot_create_temp;
    }
    if (!host::may_write(input.dir_, input.dir_path_, input.name_)) {
        return ReplaceStatus::not_writable;
    }
    char saved[host::kHoldStateSize];
    host::hold_interruptions(saved);
    std::string name = pattern;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fill_random_suffix(name);
        bool taken = false;
        if (host::create_exclusive(input.dir_, input.dir_path_, name, temp_, taken)) {
            break;
        }
        if (!taken) {
            break;
        }
    }
    if (temp_ == host::kNoHandle || !host::identity_of(temp_, temp_identity_)) {
        if (temp_ != host::kNoHandle) {
            host::close_handle(temp_);
            host::remove_in(input.dir_, input.dir_path_, name);
            temp_ = host::kNoHandle;
        }
        host::release_interruptions(saved);
        return ReplaceStatus::cannot_create_temp;  // temp_path_ stays the pattern
    }
    temp_name_ = name;
    temp_path_ = joined(input.dir_path_, name);
    written_ = 0;
    flushing_from_ = 0;
    reserved_ = host::reserve_space(temp_, input.file_);
    input_ = &input;
    input.replacement_ = this;
    pending_owner = this;
    host::set_pending(input.dir_, input.dir_path_, temp_name_);
    host::release_interruptions(saved);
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
    if (write_error_ == 0 && temp_ != host::kNoHandle) {
        write_error_ = host::truncate_output(temp_, size);
    }
    written_ = size;
    flushing_from_ = std::min(flushing_from_, size);
}

void FileReplacement::flush_buffer() {
    const std::size_t size = used_;
    used_ = 0;
    // after a failure the rest is dropped: commit() reports the first error
    if (write_error_ == 0 && temp_ != host::kNoHandle) {
        write_error_ = host::write_all(temp_, buffer_.data(), size);
        written_ += size;
        if (written_ - flushing_from_ >= kWritebackStep) {
            host::start_writeback(temp_, flushing_from_, written_ - flushing_from_);
            flushing_from_ = written_;
        }
    }
}

ReplaceStatus FileReplacement::commit() {
    if (input_ == nullptr) {
        return ReplaceStatus::cannot_create_temp;
    }
    flush_buffer();
    if (write_error_ != 0) {
        const ReplaceStatus status = write_status(write_error_);
        discard();
        return status;
    }
    // The access rules are read from the file just read, once all of it was read: a change
    // that someone made meanwhile (which drops set-id bits) is what we keep.
    int error = host::keep_metadata(input_->file_, temp_);
    if (error != 0) {
        discard();
        return ReplaceStatus::replace_failed;
    }
    if (reserved_) {
        host::release_unused_space(temp_);
    }
    error = host::flush_file(temp_);
    if (error == 0) {
        error = host::close_output(temp_);
        temp_ = host::kNoHandle;
    }
    if (error != 0) {
        discard();
        return write_status(error);
    }
    InputFile& input = *input_;
    char saved[host::kHoldStateSize];
    host::hold_interruptions(saved);
    // Someone who may write the directory could have put another file under either name since
    // we opened them: then nothing is renamed.
    FileIdentity now_target;
    FileIdentity now_temp;
    ReplaceStatus status = ReplaceStatus::ok;
    if (!host::identity_at(input.dir_, input.dir_path_, input.name_, now_target) ||
        now_target != input.identity_ ||
        !host::identity_at(input.dir_, input.dir_path_, temp_name_, now_temp) ||
        now_temp != temp_identity_) {
        status = ReplaceStatus::changed;
    }
    // held open until now, so that no file system can give the file read another identity;
    // Windows cannot rename over a file that is still open
    host::close_handle(input.file_);
    input.file_ = InputFile::kNoHandle;
    if (status == ReplaceStatus::ok &&
        !host::rename_in(input.dir_, input.dir_path_, temp_name_, input.name_)) {
        status = ReplaceStatus::replace_failed;
    }
    if (status != ReplaceStatus::ok) {
        remove_temp();
    }
    host::clear_pending();
    pending_owner = nullptr;
    input.replacement_ = nullptr;
    input_ = nullptr;
    host::release_interruptions(saved);
    if (status == ReplaceStatus::ok) {
        host::flush_directory(input.dir_, input.dir_path_);
    }
    input.close();
    return status;
}

void FileReplacement::remove_temp() {
    // Only a name that still holds our own file goes: a stranger may have put hers there.
    FileIdentity now;
    if (host::identity_at(input_->dir_, input_->dir_path_, temp_name_, now) &&
        now == temp_identity_) {
        host::remove_in(input_->dir_, input_->dir_path_, temp_name_);
    }
}

void FileReplacement::discard() {
    used_ = 0;
    if (input_ == nullptr) {
        return;
    }
    char saved[host::kHoldStateSize];
    host::hold_interruptions(saved);
    if (temp_ != host::kNoHandle) {
        host::close_handle(temp_);
        temp_ = host::kNoHandle;
    }
    remove_temp();
    host::clear_pending();
    pending_owner = nullptr;
    input_->replacement_ = nullptr;
    input_->close();
    input_ = nullptr;
    host::release_interruptions(saved);
}

InterruptionsDeferred::InterruptionsDeferred() {
    static_assert(sizeof saved_ >= host::kHoldStateSize);
    host::hold_interruptions(saved_);
}

InterruptionsDeferred::~InterruptionsDeferred() {
    host::release_interruptions(saved_);
}

}  // namespace voxa
