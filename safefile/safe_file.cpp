// The life of a replacement, the same on every host; host_*.cpp give the steps (the system
// calls named are the POSIX host's). A ReplacementQueue drives every file through it.
//
//   open       InputFile::open (host::open_input: each part of the path looked at without
//              following a link, directories through O_PATH handles from "." or "/", which are
//              opened once a run; the file by name (fstatat), then opened O_NOFOLLOW and
//              O_NONBLOCK and looked at once, fstat). Holds: InputFile::file_ read-only, dir_ the
//              directory, shared by the files in it, identity_, version_ (size, modification and
//              change times) and ownership_ (owner, group, mode) as seen.
//   writing    FileReplacement::begin (a lease, F_SETLEASE; faccessat; then openat O_TMPFILE with
//              the old mode where it has no set-id bit, or a named "<name>.tmp-XXXXXX" made
//              O_EXCL 0600 and recorded so that an interruption removes it; fstat). Holds: state_
//              writing, temp_ open, unnamed_, temp_identity_, temp_ownership_, the input's
//              leased_; write(), put(), reserve() fill buffer_, which goes out a block at a time
//              (write, sync_file_range every few MiB); the first failed write is kept in
//              write_error_ and nothing more is written. With a lease, the read ends at the size
//              seen at the open.
//   prepared   FileReplacement::prepare, by end_writing:
//                1. the last block is written; a failed write ends it here;
//                2. the input's content must be as it was at the open (fstat, or the lease where
//                   one holds): another writer's change is never undone;
//                3. room asked for ahead and not used is given back (ftruncate);
//                4. the owner, the access control list (exactly, or none), the extended
//                   attributes and the mode are given where the new file lacks them (one
//                   flistxattr of the input; fchown, fsetxattr, fremovexattr, fchmod), after the
//                   last write, so that nothing clears them; set-id bits and capabilities are
//                   only tried, while the mode is still 0600, so that one that cannot be kept
//                   stops here.
//              Holds: state_ prepared, temp_, input_, privileges_ and size_, its writing to
//              disk started (sync_file_range); the writer is free for the next file. It waits
//              in the queue's entries_, in the order of the run.
//   flushed    ReplacementQueue::flush_waiting: NewFile::flush (fsync), for every waiting
//              file before any takes its place, the files of a batch all at once by the threads
//              of flush_pool.cpp, their answers then read in order; an interruption still ends
//              the run here, every file untouched. Holds: state_ flushed.
//   in place   NewFile::take_place, in order, with interruptions held:
//                5. a file without a name gets one (linkat), "<name>.tmp-XXXXXX";
//                6. the input must still be as it was at the open, owner, mode and
//                   attributes included (fstat: its change time);
//                7. the new file and the target swap names where the file system can
//                   (renameat2 RENAME_EXCHANGE), once the temporary name is seen to hold our
//                   own file (fstatat) and, where others may open that file (a file system
//                   without owners or modes: FAT, exFAT), once it is read back through a
//                   descriptor of its own (openat, fstat, pread) and found to hold exactly what
//                   was written, by length and digest; what came out must then be the file read
//                   (fstatat); elsewhere both names are checked, the lease looked at, then the
//                   new file is renamed over the target (renameat);
//                8. set-id bits and capabilities, given only now that the file is reached
//                   through the target's name alone, and flushed again; where names were
//                   swapped, the content of what came out must then still be unchanged (the
//                   lease, or fstat), or they swap back, as after a failure here; where that
//                   swap back fails, the file is in place all the same: replaced_anyway, and
//                   the run stops;
//                9. the old file's last name goes (unlinkat); where it cannot, the file is in
//                   place but not done: old_name_left, the name said, and the run stops. The
//                   old file, nameless now but still open, is looked at once more (the lease,
//                   or fstat and for a coarse clock its content): where it changed, a copy of
//                   it takes the name back (changed, the other program's change kept); where
//                   it was renamed over instead, the change is told (replaced_anyway), as is a
//                   break of the lease heard after that look and up to the input's close;
//               10. the directory is flushed (fsync of the directory): at the together pace
//                   each directory once after all the files, at the one-by-one pace after each
//                   file; a flush that fails leaves the file in place but not done:
//                   not_on_disk, and the run stops.
//              Holds: state_ in_place; the Outcome the queue hands back, reported while
//              interruptions are still held; the input and the new file are closed.
//   A failure at any step up to 8, or discard(), or the destructor, removes the new file (its
//   name only if that name still holds our own file) and leaves the target as it was; a queue
//   that stops at one file drops those after it the same way.
#include "safefile/safe_file.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "safefile/flush_pool.h"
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

// What a message that names a refusal of the user's rights adds: any cause but that refusal.
FailureCause beyond_refusal(FailureCause cause) {
    return cause == FailureCause::permission_denied ? FailureCause::none : cause;
}

// What the message of a failed write or flush adds: a full volume is what disk_full says.
FailureCause write_cause(int error) {
    const FailureCause cause = host::failure_cause_of(error, nullptr);
    return cause == FailureCause::no_space_left ? FailureCause::none : cause;
}

ReplaceStatus write_status(int error) {
    return host::is_space_error(error) ? ReplaceStatus::disk_full : ReplaceStatus::write_failed;
}

// The one reading of a directory's flush, which makes the renames in it durable: where it failed
// (`error`), a file in place that was ok is not done, since a power cut may still undo it.
void note_directory_flush(int error, const Directory& dir, ReplaceStatus& status,
                          FailureCause& cause) {
    if (error != 0 && status == ReplaceStatus::ok) {
        status = ReplaceStatus::not_on_disk;
        cause = host::failure_cause_of(error, &dir);
    }
}

// Whether the file read is still as it was when it was opened: its content, which a lease
// guards without a look, or its owner, mode and attributes too (its change time).
// ok, changed, or replace_failed with its `cause` where that cannot be seen. Once the file was
// moved to another name, which sets its change time, only its content counts.
enum class Unchanged { content, everything };
ReplaceStatus check_unchanged_since_open(host::Handle file, const FileVersion& seen, bool leased,
                                         Unchanged what, FailureCause& cause) {
    if (host::lease_broken(file)) {
        return ReplaceStatus::changed;  // opened for writing, or truncated, by another program
    }
    if (what == Unchanged::content && leased) {
        return ReplaceStatus::ok;
    }
    FileVersion now;
    if (const int error = host::version_of(file, now); error != 0) {
        cause = host::failure_cause_of(error, nullptr);
        return ReplaceStatus::replace_failed;
    }
    const bool same = what == Unchanged::content
                          ? now.size == seen.size && now.modified_ns == seen.modified_ns
                          : now == seen;
    return same ? ReplaceStatus::ok : ReplaceStatus::changed;
}

// Whether `name` in `dir` leads to `expected`: ok, changed (it leads elsewhere, or nowhere), or
// replace_failed with its `cause` where that cannot be seen.
ReplaceStatus check_name_holds(const Directory& dir, const std::string& name,
                               const FileIdentity& expected, FailureCause& cause) {
    FileIdentity now;
    if (const int error = host::identity_at(dir, name, now); error != 0) {
        const FailureCause why = host::failure_cause_of(error, &dir);
        if (why == FailureCause::none) {
            return ReplaceStatus::changed;  // gone
        }
        cause = why;
        return ReplaceStatus::replace_failed;
    }
    return now == expected ? ReplaceStatus::ok : ReplaceStatus::changed;
}

// The digest of all that `file` holds, read from its start; false with the `cause` where it
// cannot be read.
bool digest_of(host::Handle file, ContentDigest& digest, FailureCause& cause) {
    std::vector<char> block(kIoBlockSize);
    for (std::uint64_t at = 0;;) {
        std::size_t got = 0;
        if (const int error = host::read_input_at(file, at, block.data(), block.size(), got);
            error != 0) {
            cause = host::failure_cause_of(error, nullptr);
            return false;
        }
        if (got == 0) {
            return true;
        }
        digest.add(block.data(), got);
        at += got;
    }
}

}  // namespace

void UniqueHandle::reset(std::intptr_t handle) {
    if (handle_ != kNone) {
        host::close_handle(handle_);
    }
    handle_ = handle;
}

OpenStatus InputFile::open(const std::string& path) {
    close();
    host::OpenedInput opened;
    const OpenStatus status = host::open_input(path, opened);
    file_ = std::move(opened.file);
    dir_ = std::move(opened.dir);
    name_ = std::move(opened.name);
    identity_ = opened.identity;
    version_ = opened.version;
    ownership_ = opened.ownership;
    leased_ = false;
    consumed_ = 0;
    cause_ = FailureCause::none;
    digest_ = ContentDigest();
    // its clock counts whole seconds: a change within the second shows only in its content
    coarse_clock_ = version_.modified_ns % 1000000000 == 0;
    if (status == OpenStatus::cannot_open) {
        cause_ = opened.dangling ? FailureCause::dangling_link
                                 : host::failure_cause_of(opened.error, nullptr);
    }
    return status;
}

long InputFile::read(void* buffer, std::size_t size) {
    if (leased_ && consumed_ >= version_.size && !host::lease_broken(file_.get())) {
        return 0;  // no writer came since the lease: the end is where it was
    }
    std::size_t got = 0;
    if (const int error = host::read_input(file_.get(), buffer, size, got); error != 0) {
        cause_ = host::failure_cause_of(error, nullptr);
        return -1;
    }
    consumed_ += got;
    if (coarse_clock_) {
        digest_.add(buffer, got);
    }
    return static_cast<long>(got);
}

void ContentDigest::add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    length_ += size;
    while (size > 0 && (pending_size_ > 0 || size < sizeof pending_)) {
        pending_[pending_size_++] = *bytes++;
        --size;
        if (pending_size_ == sizeof pending_) {
            std::uint64_t word;
            std::memcpy(&word, pending_, sizeof word);
            mix(word);
            pending_size_ = 0;
        }
    }
    for (; size >= sizeof(std::uint64_t); size -= sizeof(std::uint64_t), bytes += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        mix(word);
    }
    for (; size > 0; --size) {
        pending_[pending_size_++] = *bytes++;
    }
}

std::uint64_t ContentDigest::value() const {
    ContentDigest last = *this;
    std::uint64_t tail = 0;
    std::memcpy(&tail, pending_, pending_size_);
    last.mix(tail ^ (length_ << 8));
    return last.hash_;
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

ReplaceStatus FileReplacement::begin(InputFile&& input) {
    discard();
    write_error_ = 0;
    cause_ = FailureCause::none;
    const std::string pattern = temp_pattern_for(input.dir_.path, input.name_);
    temp_pattern_path_ = input.dir_.path + pattern;
    new_file_path_.clear();
    if (!input.is_open() || !host::claim_writer()) {
        return ReplaceStatus::not_begun;
    }
    NewFile& file = file_;
    file.state_ = NewFile::State::writing;
    file.cause_ = FailureCause::none;
    file.stray_path_.clear();
    file.unremoved_path_.clear();
    file.unremoved_cause_ = FailureCause::none;
    file.input_ = std::move(input);
    const Directory& dir = file.input_.dir_;
    // Before a byte is read for it. A change between the open and the lease shows in the
    // version, which is looked at before the new file takes its place.
    const host::Lease lease = host::take_lease(file.input_.file_.get());
    file.input_.leased_ = lease == host::Lease::taken;
    if (lease == host::Lease::in_use) {
        // another program writes it: whatever it writes next would be undone
        cause_ = FailureCause::file_in_use;
        discard();
        return ReplaceStatus::not_writable;
    }
    if (const int error = host::may_write(dir, file.input_.name_); error != 0) {
        cause_ = beyond_refusal(host::failure_cause_of(error, &dir));
        discard();
        return ReplaceStatus::not_writable;
    }
    // with its final mode where that has no set-id bit, which are only tried while it is 0600
    const std::uint32_t mode = file.input_.ownership_.mode;
    int error = host::create_unnamed(dir, (mode & 06000) == 0 ? mode : 0600, file.temp_);
    file.unnamed_ = error == 0;
    std::string name = pattern;
    for (int attempt = 0; !file.unnamed_ && attempt < kNameAttempts; ++attempt) {
        fill_random_suffix(name);
        InterruptionsDeferred hold;
        error = host::create_exclusive(dir, name, file.temp_);
        if (error == 0) {
            if (!host::add_pending_name(dir, name)) {
                file.temp_.reset();
                file.remove_named(name);  // the failure to make it is what is reported
                break;
            }
            file.temp_name_ = name;
            new_file_path_ = dir.path + name;
            break;
        }
        if (!host::is_name_taken(error)) {
            break;
        }
    }
    if (!file.temp_.is_open()) {
        cause_ = host::failure_cause_of(error, &dir);
        discard();
        return ReplaceStatus::cannot_create_temp;
    }
    if (error = host::status_of(file.temp_.get(), file.temp_identity_, file.temp_ownership_);
        error != 0) {
        // made, but not known: a name made exclusively a moment ago goes without the look that
        // tells our file from another, and the message does not say it could not be made
        cause_ = host::failure_cause_of(error, &dir);
        if (!file.temp_name_.empty()) {
            InterruptionsDeferred hold;
            file.temp_.reset();
            file.remove_named(file.temp_name_);
            host::remove_pending_name(dir, file.temp_name_);
            file.temp_name_.clear();
        }
        discard();
        return ReplaceStatus::replace_failed;
    }
    file.check_written_ = !file.unnamed_ && host::others_may_write(file.temp_ownership_);
    file.written_stale_ = false;
    file.written_ = ContentDigest();
    written_ = 0;
    flushing_from_ = 0;
    // only worth a call for a large file
    reserved_ = file.input_.size() >= kWritebackStep &&
                host::reserve_space(file.temp_.get(), file.input_.file_.get());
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
    if (write_error_ == 0 && file_.temp_.is_open()) {
        write_error_ = host::truncate_output(file_.temp_.get(), size);
    }
    // a digest cannot be taken back: it is made again from the file once it is written
    file_.written_stale_ = file_.check_written_;
    written_ = size;
    flushing_from_ = std::min(flushing_from_, size);
}

void FileReplacement::flush_buffer() {
    const std::size_t size = used_;
    used_ = 0;
    // after a failure the rest is dropped: prepare() reports the first error
    if (write_error_ == 0 && file_.temp_.is_open()) {
        write_error_ = host::write_all(file_.temp_.get(), buffer_.data(), size);
        if (file_.check_written_ && !file_.written_stale_) {
            file_.written_.add(buffer_.data(), size);
        }
        written_ += size;
        if (written_ - flushing_from_ >= kWritebackStep) {
            host::start_writeback(file_.temp_.get(), flushing_from_, written_ - flushing_from_);
            flushing_from_ = written_;
        }
    }
}

// Steps 1 to 4: the new file complete, with the old file's rights; it is no longer written.
ReplaceStatus FileReplacement::end_writing() {
    if (file_.state_ != NewFile::State::writing || !file_.is_pending()) {
        return file_.is_pending() ? ReplaceStatus::ok : ReplaceStatus::not_begun;
    }
    flush_buffer();
    ReplaceStatus status = ReplaceStatus::ok;
    const host::Handle input = file_.input_.file_.get();
    const host::Handle temp = file_.temp_.get();
    if (write_error_ != 0) {
        status = write_status(write_error_);
        cause_ = write_cause(write_error_);
    } else if (status = check_unchanged_since_open(
                   input, file_.input_.version_, file_.input_.leased_, Unchanged::content, cause_);
               status == ReplaceStatus::ok) {
        if (reserved_) {
            host::release_unused_space(temp);
        }
        // only a dropped line too long to hold, on a file system without owners, comes here:
        // bytes a stranger slipped in before this point pass unseen
        if (file_.written_stale_) {
            file_.written_ = ContentDigest();
            if (!file_.read_back(file_.written_)) {
                status = ReplaceStatus::replace_failed;
            } else if (file_.written_.size() != written_) {
                // not cut short as asked (fusefat keeps what follows): never put in place
                status = ReplaceStatus::replace_failed;
            }
            file_.written_stale_ = false;
        }
    }
    if (status == ReplaceStatus::ok) {
        // as seen at the open: a change since shows in the change time, looked at before the
        // new file takes its place
        const int error = host::keep_metadata(file_.input_.dir_, input, file_.input_.ownership_,
                                              temp, file_.temp_ownership_, file_.privileges_);
        if (error != 0) {
            status = ReplaceStatus::replace_failed;
            // set-id bits that cannot be kept the message says; any other right, or a failing
            // volume, it does not
            if (error != host::kCannotKeepPrivileges) {
                cause_ = host::failure_cause_of(error, &file_.input_.dir_);
            }
        }
    }
    if (status != ReplaceStatus::ok) {
        discard();
        return status;
    }
    file_.size_ = written_;
    file_.state_ = NewFile::State::prepared;
    host::release_writer();
    return ReplaceStatus::ok;
}

ReplaceStatus FileReplacement::prepare(NewFile& prepared) {
    const ReplaceStatus status = end_writing();
    if (status != ReplaceStatus::ok) {
        return status;
    }
    // on its way to disk while other files are written
    host::start_writeback(file_.temp_.get(), flushing_from_, written_ - flushing_from_);
    prepared = std::move(file_);
    return ReplaceStatus::ok;
}

void FileReplacement::discard() {
    used_ = 0;
    const bool writing = file_.state_ == NewFile::State::writing;
    file_.discard();
    if (writing) {
        host::release_writer();
    }
}

NewFile::NewFile(NewFile&& other) noexcept {
    *this = std::move(other);
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        discard();
        input_ = std::move(other.input_);
        temp_ = std::move(other.temp_);
        unnamed_ = other.unnamed_;
        state_ = std::exchange(other.state_, State::none);
        temp_identity_ = other.temp_identity_;
        temp_ownership_ = other.temp_ownership_;
        temp_name_ = std::move(other.temp_name_);
        other.temp_name_.clear();
        privileges_ = std::move(other.privileges_);
        size_ = other.size_;
        check_written_ = other.check_written_;
        written_stale_ = other.written_stale_;
        written_ = other.written_;
        cause_ = other.cause_;
        stray_path_ = std::move(other.stray_path_);
        other.stray_path_.clear();
        unremoved_path_ = std::move(other.unremoved_path_);
        other.unremoved_path_.clear();
        unremoved_cause_ = other.unremoved_cause_;
    }
    return *this;
}

ReplaceStatus NewFile::flush() {
    if (state_ == State::flushed) {
        return ReplaceStatus::ok;
    }
    if (state_ != State::prepared) {
        return ReplaceStatus::replace_failed;  // not a whole new file: nothing to flush
    }
    return flushed(host::flush_file(temp_.get()));
}

std::intptr_t NewFile::handle_to_flush() const {
    return state_ == State::prepared ? temp_.get() : UniqueHandle::kNone;
}

ReplaceStatus NewFile::flushed(int error) {
    if (error != 0) {
        cause_ = write_cause(error);
        discard();
        return write_status(error);
    }
    state_ = State::flushed;
    return ReplaceStatus::ok;
}

ReplaceStatus NewFile::take_place() {
    ReplaceStatus status = flush();
    if (status != ReplaceStatus::ok) {
        return status;
    }
    status = give_name();
    if (status == ReplaceStatus::ok) {
        status = check_unchanged_since_open(input_.file_.get(), input_.version_, input_.leased_,
                                            Unchanged::everything, cause_);
    }
    if (status == ReplaceStatus::ok && input_.coarse_clock_) {
        status = check_content_unchanged();
    }
    if (status == ReplaceStatus::ok) {
        status = take_target_name();
    }
    if (!is_in_place(status)) {
        discard();
        return status;
    }
    temp_.reset();
    // The lease ends with the input's close. A break heard after the last look and up to the
    // close, even one that no longer finds the lease, is a writer that got the old file: the
    // change it makes goes to a file that no name holds, which is said.
    const host::Handle input = input_.file_.get();
    const unsigned breaks = host::lease_breaks_heard();
    input_.file_.reset();
    if (status == ReplaceStatus::ok && input_.leased_ &&
        (host::lease_broken(input) || host::lease_breaks_heard() != breaks)) {
        cause_ = FailureCause::file_in_use;
        status = ReplaceStatus::replaced_anyway;
    }
    state_ = State::in_place;
    return status;
}

// Where the clock counts whole seconds, a change of the same size within the second the file
// was read in shows only in its content: read it again and compare.
ReplaceStatus NewFile::check_content_unchanged() {
    ContentDigest now;
    if (!digest_of(input_.file_.get(), now, cause_)) {
        return ReplaceStatus::replace_failed;
    }
    return now == input_.digest_ ? ReplaceStatus::ok : ReplaceStatus::changed;
}

// The digest of what the named new file holds, read through a descriptor of its own opened by
// its name; false with the cause where it cannot be read or the name holds another file.
bool NewFile::read_back(ContentDigest& digest) {
    UniqueHandle back;
    FileIdentity identity;
    FileOwnership ownership;
    int error = host::open_to_read_back(input_.dir_, temp_name_, back);
    if (error == 0) {
        error = host::status_of(back.get(), identity, ownership);
    }
    if (error != 0) {
        cause_ = host::failure_cause_of(error, &input_.dir_);
        return false;
    }
    if (!(identity == temp_identity_)) {
        cause_ = FailureCause::new_file_changed;
        return false;
    }
    return digest_of(back.get(), digest, cause_);
}

// Where others may open the named new file (FAT, exFAT: no owners, no modes), what it holds is
// read back just before the rename: another user's bytes written into it are never put in place.
ReplaceStatus NewFile::check_written_unchanged() {
    ContentDigest now;
    if (!read_back(now)) {
        return ReplaceStatus::replace_failed;
    }
    if (!(now == written_)) {
        cause_ = FailureCause::new_file_changed;
        return ReplaceStatus::replace_failed;
    }
    return ReplaceStatus::ok;
}

ReplaceStatus NewFile::give_name() {
    if (!unnamed_) {
        return ReplaceStatus::ok;
    }
    std::string name = temp_pattern_for(input_.dir_.path, input_.name_);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        fill_random_suffix(name);
        const int error = host::link_unnamed(input_.dir_, temp_.get(), name);
        if (error == 0) {
            if (!host::add_pending_name(input_.dir_, name)) {
                remove_named(name);  // the failure to name it is what is reported
                break;
            }
            temp_name_ = name;
            return ReplaceStatus::ok;
        }
        if (!host::is_name_taken(error)) {
            cause_ = host::failure_cause_of(error, &input_.dir_);
            break;
        }
    }
    return ReplaceStatus::replace_failed;
}

bool NewFile::give_privileges() {
    if (!privileges_.any()) {
        return true;
    }
    int error = host::give_privileges(temp_.get(), privileges_);
    if (error == 0) {
        error = host::flush_file(temp_.get());
    }
    if (error != 0) {
        cause_ = beyond_refusal(host::failure_cause_of(error, nullptr));
    }
    return error == 0;
}

// Someone who may write the directory could have put another file under either name since we
// opened them: then the target keeps what it holds.
ReplaceStatus NewFile::take_target_name() {
    const Directory& dir = input_.dir_;
    // what goes in must be our own
    if (const ReplaceStatus ours = check_name_holds(dir, temp_name_, temp_identity_, cause_);
        ours != ReplaceStatus::ok) {
        return ours;
    }
    if (check_written_) {
        if (const ReplaceStatus same = check_written_unchanged(); same != ReplaceStatus::ok) {
            return same;
        }
    }
    const int error = host::exchange_in(dir, temp_name_, input_.name_);
    if (error == 0) {
        return check_exchanged();
    }
    if (host::is_exchange_unsupported(error)) {
        return rename_over_target();
    }
    if (host::is_name_missing(error)) {
        return ReplaceStatus::changed;
    }
    cause_ = host::failure_cause_of(error, &dir);
    return ReplaceStatus::replace_failed;
}

// The names were swapped; where anything is found wrong now, they swap back.
ReplaceStatus NewFile::check_exchanged() {
    const Directory& dir = input_.dir_;
    FileIdentity now_temp;
    // What came out must be the file read, unchanged. The target need not still hold
    // ours: another run may already have put its own in place after us, as it would
    // after any finished replacement; swapping back then would move its file away.
    ReplaceStatus status = check_name_holds(dir, temp_name_, input_.identity_, cause_);
    if (status == ReplaceStatus::ok && !give_privileges()) {
        status = ReplaceStatus::replace_failed;
    }
    // the last look while the old file can still be swapped back
    if (status == ReplaceStatus::ok) {
        status = check_unchanged_since_open(input_.file_.get(), input_.version_, input_.leased_,
                                            Unchanged::content, cause_);
    }
    if (const int error =
            status != ReplaceStatus::ok ? host::exchange_in(dir, temp_name_, input_.name_) : 0;
        error != 0) {
        // ours holds the name all the same; what came out is not ours to remove
        cause_ = host::failure_cause_of(error, &dir);
        host::remove_pending_name(dir, temp_name_);
        if (host::identity_at(dir, temp_name_, now_temp) == 0) {
            stray_path_ = dir.path + temp_name_;
        }
        temp_name_.clear();
        return ReplaceStatus::replaced_anyway;
    }
    if (status != ReplaceStatus::ok) {
        return status;
    }
    // the old file's last name; where it stays, it is no longer ours to remove
    host::remove_pending_name(dir, temp_name_);
    const int error = host::remove_in(dir, temp_name_);
    if (error != 0) {
        cause_ = host::failure_cause_of(error, &dir);
        stray_path_ = dir.path + temp_name_;
    }
    temp_name_.clear();
    // a change that came while the name went would go with the file
    return error == 0 ? keep_change_made_meanwhile(true) : ReplaceStatus::old_name_left;
}

// Where names cannot be swapped: both names checked, then the new file renamed over the target.
ReplaceStatus NewFile::rename_over_target() {
    const Directory& dir = input_.dir_;
    ReplaceStatus both = check_name_holds(dir, input_.name_, input_.identity_, cause_);
    if (both == ReplaceStatus::ok) {
        both = check_name_holds(dir, temp_name_, temp_identity_, cause_);
    }
    if (both != ReplaceStatus::ok) {
        return both;
    }
    // Held open through the rename, with its lease, where the host allows: its close is no
    // signal another program could wait for to win the race to the name. Windows cannot rename
    // over a file that is still open.
    if (!host::renames_over_open_files()) {
        input_.file_.reset();
    } else if (host::lease_broken(input_.file_.get())) {
        return ReplaceStatus::changed;
    }
    if (const int error = host::rename_in(dir, temp_name_, input_.name_); error != 0) {
        cause_ = host::failure_cause_of(error, &dir);
        return ReplaceStatus::replace_failed;
    }
    host::remove_pending_name(dir, temp_name_);
    temp_name_.clear();
    // where names cannot be swapped (FAT, FUSE, NFS: file systems with no capabilities), set-id
    // bits that the check before gave way to should not fail now; if they do, the file is in
    // place without them
    if (!give_privileges()) {
        return ReplaceStatus::replaced_anyway;
    }
    // A change that came between the last look and the rename would go with the file; it is
    // told, not put back: a FUSE file system may no longer read the file that lost its name
    // right (fusefat gives zeros once another program wrote it).
    return input_.file_.is_open() ? keep_change_made_meanwhile(false) : ReplaceStatus::ok;
}

// The old file has no name any more but is still open: another program that changed it since
// the last look, through a handle it holds or while the name went, would lose its change. The
// lease tells at no cost; without one its times, and where the clock counts whole seconds its
// content, are looked at once more. ok where it is as it was; else its content is put back where
// `put_back`, or the change is told: replaced_anyway, the file in use by another program.
ReplaceStatus NewFile::keep_change_made_meanwhile(bool put_back) {
    FailureCause why = FailureCause::none;
    ReplaceStatus status = check_unchanged_since_open(input_.file_.get(), input_.version_,
                                                      input_.leased_, Unchanged::content, why);
    if (status == ReplaceStatus::ok && !input_.leased_ && input_.coarse_clock_) {
        status = check_content_unchanged();
        why = cause_;
    }
    if (status == ReplaceStatus::ok) {
        return ReplaceStatus::ok;
    }
    if (status != ReplaceStatus::changed) {
        cause_ = why;  // in place, without knowing whether the old file changed
        return ReplaceStatus::replaced_anyway;
    }
    if (!put_back) {
        cause_ = FailureCause::file_in_use;
        return ReplaceStatus::replaced_anyway;
    }
    return put_old_content_back();
}

namespace {

// How long a writer that holds the old file open is waited for before its content is taken as
// it stands, and how many times a writer that comes back is followed.
constexpr int kWriterWaits = 500;
constexpr auto kWriterWait = std::chrono::milliseconds(2);
constexpr int kPutBackRounds = 3;

}  // namespace

// A copy of the old file as the other program left it takes the name back from the new content,
// with the old file's owner, access rules and mode: the change is kept, as a swap back keeps it.
// changed once the copy is in place, the message then true; replaced_anyway, with its cause,
// where it cannot be.
ReplaceStatus NewFile::put_old_content_back() {
    const Directory& dir = input_.dir_;
    const host::Handle old_file = input_.file_.get();
    for (int round = 0; round < kPutBackRounds; ++round) {
        if (input_.leased_) {
            // the writer woken by the break may not have written yet: a lease is had again only
            // once no one holds the file open for writing, and a writer after it breaks it
            host::Lease lease = host::take_lease(old_file);
            for (int wait = 0; lease == host::Lease::in_use && wait < kWriterWaits; ++wait) {
                std::this_thread::sleep_for(kWriterWait);
                lease = host::take_lease(old_file);
            }
            input_.leased_ = lease == host::Lease::taken;
        }
        FileVersion before;
        if (const int error = host::version_of(old_file, before); error != 0) {
            cause_ = host::failure_cause_of(error, nullptr);
            return ReplaceStatus::replaced_anyway;
        }
        UniqueHandle copy;
        FileIdentity copy_identity;
        std::string copy_name;
        if (const ReplaceStatus made = copy_old_file(copy, copy_identity, copy_name);
            made != ReplaceStatus::ok) {
            return made;
        }
        FileVersion after;
        const bool still = input_.leased_ ? !host::lease_broken(old_file)
                                          : host::version_of(old_file, after) == 0 &&
                                                after.size == before.size &&
                                                after.modified_ns == before.modified_ns;
        ReplaceStatus ours = ReplaceStatus::ok;
        if (still) {
            ours = check_name_holds(dir, input_.name_, temp_identity_, cause_);
        }
        const int renamed =
            still && ours == ReplaceStatus::ok ? host::rename_in(dir, copy_name, input_.name_) : -1;
        if (renamed == 0) {
            host::remove_pending_name(dir, copy_name);
            temp_ = std::move(copy);
            temp_identity_ = copy_identity;
            // set-id bits and capabilities only once no other name reaches it
            if (!give_privileges()) {
                return ReplaceStatus::replaced_anyway;
            }
            // a failed flush is said by its cause: a power cut may bring the new content back
            flush_directory(ours);
            return ReplaceStatus::changed;
        }
        if (renamed > 0) {
            cause_ = host::failure_cause_of(renamed, &dir);
        }
        FileIdentity now;
        if (host::identity_at(dir, copy_name, now) == 0 && now == copy_identity) {
            host::remove_in(dir, copy_name);
        }
        host::remove_pending_name(dir, copy_name);
        if (still) {
            // the name went to another file meanwhile, or the rename failed: ours stays there
            return ours == ReplaceStatus::changed ? ReplaceStatus::changed
                                                  : ReplaceStatus::replaced_anyway;
        }
    }
    cause_ = FailureCause::file_in_use;  // a writer that keeps writing
    return ReplaceStatus::replaced_anyway;
}

// A new named file beside the target holding what the old file holds now, with its rights
// (set-id bits and capabilities aside), flushed to disk.
ReplaceStatus NewFile::copy_old_file(UniqueHandle& copy, FileIdentity& copy_identity,
                                     std::string& copy_name) {
    const Directory& dir = input_.dir_;
    const std::uint32_t mode = input_.ownership_.mode;
    int error = host::create_unnamed(dir, (mode & 06000) == 0 ? mode : 0600, copy);
    const bool unnamed = error == 0;
    std::string name = temp_pattern_for(dir.path, input_.name_);
    for (int attempt = 0; !unnamed && attempt < kNameAttempts && !copy.is_open(); ++attempt) {
        fill_random_suffix(name);
        error = host::create_exclusive(dir, name, copy);
        if (error == 0) {
            if (!host::add_pending_name(dir, name)) {
                host::remove_in(dir, name);
                copy.reset();
                break;
            }
            copy_name = name;
        } else if (!host::is_name_taken(error)) {
            break;
        }
    }
    FileOwnership copy_ownership;
    if (copy.is_open()) {
        error = host::status_of(copy.get(), copy_identity, copy_ownership);
    }
    if (!copy.is_open() || error != 0) {
        cause_ = host::failure_cause_of(error, &dir);
        return ReplaceStatus::replaced_anyway;
    }
    // from here on a failure removes the copy's name, if it has one
    std::vector<char> block(kIoBlockSize);
    for (std::uint64_t at = 0; error == 0;) {
        std::size_t got = 0;
        error = host::read_input_at(input_.file_.get(), at, block.data(), block.size(), got);
        if (error != 0 || got == 0) {
            break;
        }
        error = host::write_all(copy.get(), block.data(), got);
        at += got;
    }
    FilePrivileges privileges;
    if (error == 0) {
        error = host::keep_metadata(dir, input_.file_.get(), input_.ownership_, copy.get(),
                                    copy_ownership, privileges);
    }
    if (error == 0) {
        error = host::flush_file(copy.get());
    }
    // the copy's name: made with it, or given now; the last refusal to give it is the cause
    int naming_error = 0;
    for (int attempt = 0; error == 0 && unnamed && attempt < kNameAttempts; ++attempt) {
        fill_random_suffix(name);
        naming_error = host::link_unnamed(dir, copy.get(), name);
        if (naming_error == 0) {
            if (host::add_pending_name(dir, name)) {
                copy_name = name;
            } else {
                host::remove_in(dir, name);
            }
            break;
        }
        if (!host::is_name_taken(naming_error)) {
            break;
        }
    }
    if (error != 0 || copy_name.empty()) {
        // privileges that cannot be kept say nothing more
        const int cause_error = error != 0 ? error : naming_error;
        cause_ = cause_error == host::kCannotKeepPrivileges
                     ? FailureCause::none
                     : host::failure_cause_of(cause_error, &dir);
        if (!copy_name.empty()) {
            host::remove_in(dir, copy_name);
            host::remove_pending_name(dir, copy_name);
            copy_name.clear();
        }
        return ReplaceStatus::replaced_anyway;
    }
    return ReplaceStatus::ok;
}

void NewFile::flush_directory(ReplaceStatus& status) {
    note_directory_flush(host::flush_directory(input_.dir_), input_.dir_, status, cause_);
}

void NewFile::remove_named(const std::string& name) {
    const int error = host::remove_in(input_.dir_, name);
    if (error != 0) {
        unremoved_path_ = input_.dir_.path + name;
        unremoved_cause_ = host::failure_cause_of(error, &input_.dir_);
    }
}

void NewFile::remove_temp() {
    // Only a name that still holds our own file goes: a stranger may have put hers there.
    FileIdentity now;
    const int error = host::identity_at(input_.dir_, temp_name_, now);
    if (error == 0) {
        if (now == temp_identity_) {
            remove_named(temp_name_);
        }
    } else if (const FailureCause why = host::failure_cause_of(error, &input_.dir_);
               why != FailureCause::none) {
        unremoved_path_ = input_.dir_.path + temp_name_;  // not seen gone: it may stay
        unremoved_cause_ = why;
    }
    host::remove_pending_name(input_.dir_, temp_name_);
    temp_name_.clear();
}

void NewFile::discard() {
    if (temp_.is_open() || !temp_name_.empty()) {
        InterruptionsDeferred hold;
        temp_.reset();
        if (!temp_name_.empty()) {
            remove_temp();
        }
    }
    input_.close();
    state_ = State::none;
}

ReplacementQueue::ReplacementQueue(Pace pace, ReplacementRun& run, std::size_t buffer_size)
    : pace_(pace), run_(run), writer_(buffer_size), run_start_ns_(host::time_now_ns()) {}

std::vector<std::string> ReplacementQueue::leftovers_beside(const InputFile& input) {
    // from the last directory met back: the files of a run mostly come a directory at a time
    auto known = std::find_if(leftovers_.rbegin(), leftovers_.rend(), [&](const auto& dir) {
        return dir.directory == input.dir_.identity;
    });
    if (known == leftovers_.rend()) {
        // one read of a directory a run, however many of its files the run takes
        leftovers_.push_back({input.dir_.identity, {}});
        host::leftover_files_in(input.dir_, leftovers_.back().found);
        known = leftovers_.rbegin();
    }
    const std::string pattern = temp_pattern_for(input.dir_.path, input.name_);
    const std::size_t prefix = pattern.size() - kRandomLength;
    std::vector<std::string> told;
    std::vector<LeftoverFile>& found = known->found;
    for (std::size_t i = 0; i < found.size();) {
        const LeftoverFile& file = found[i];
        // ours or its owner's, since root's run gives the new file the old one's owner
        const bool random_end = std::all_of(
            file.name.end() -
                static_cast<std::ptrdiff_t>(std::min(kRandomLength, file.name.size())),
            file.name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
        if (file.name.size() == pattern.size() &&
            file.name.compare(0, prefix, pattern, 0, prefix) == 0 && random_end &&
            file.modified_ns < run_start_ns_ &&
            (file.owner == host::user_id() || file.owner == input.ownership_.owner)) {
            told.push_back(input.dir_.path + file.name);
            found.erase(found.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return told;
}

namespace {

// Whether the files waiting may be what a new one lacked: their room on disk, their
// descriptors.
bool room_may_be_the_waiting_files(FailureCause cause) {
    return cause == FailureCause::no_space_left || cause == FailureCause::no_inode_left ||
           cause == FailureCause::too_many_open_files;
}

void note_unremoved(Outcome& outcome, const std::string& path, FailureCause cause) {
    outcome.unremoved_path = path;
    outcome.unremoved_cause = cause;
}

Outcome outcome_at(Outcome::Step step, ReplaceStatus status = ReplaceStatus::ok,
                   FailureCause cause = FailureCause::none) {
    Outcome outcome;
    outcome.step = step;
    outcome.status = status;
    outcome.cause = cause;
    return outcome;
}

}  // namespace

bool ReplacementQueue::replace(std::size_t ticket, const std::string& path) {
    if (stopped_) {
        return false;
    }
    leftovers_of_file_.clear();
    // Each way back to the top is taken once the waiting files are in place, so it ends.
    for (;;) {
        InputFile input;
        Turn turn = open_for_turn(ticket, path, input);
        if (turn == Turn::next) {
            turn = leave_unwanted(ticket, input);
        }
        const bool large = turn == Turn::next && input.size() > kMaxBytes;
        if (large) {
            turn = clear_way_for_large(ticket);
        }
        if (turn == Turn::next) {
            turn = begin_new_file(ticket, std::move(input));
        }
        if (turn == Turn::next) {
            turn = write_new_file(ticket);
        }
        if (turn == Turn::next) {
            NewFile finished;
            turn = finish_new_file(ticket, finished);
            if (turn == Turn::next) {
                return add_waiting(ticket, std::move(finished)) && (!large || drain());
            }
        }
        if (turn != Turn::again) {
            return turn == Turn::done;
        }
    }
}

ReplacementQueue::Turn ReplacementQueue::ended(bool goes_on) {
    return goes_on ? Turn::done : Turn::stop;
}

ReplacementQueue::Turn ReplacementQueue::again_once_drained() {
    return drain() ? Turn::again : Turn::stop;
}

ReplacementQueue::Turn ReplacementQueue::open_for_turn(std::size_t ticket, const std::string& path,
                                                       InputFile& input) {
    const OpenStatus opened = input.open(path);
    if (opened != OpenStatus::ok) {
        if (input.failure_cause() == FailureCause::too_many_open_files && waiting_count() > 0) {
            return again_once_drained();  // the waiting files held descriptors
        }
        Outcome outcome = outcome_at(Outcome::Step::open);
        outcome.opened = opened;
        outcome.cause = input.failure_cause();
        return ended(settle(ticket, outcome));
    }
    for (std::string& leftover : leftovers_beside(input)) {
        leftovers_of_file_.push_back(std::move(leftover));
    }
    if (waiting_count() > 0 && (holds(input) || !has_room_for(input.size()))) {
        // opened anew after: a link or another name may lead to a file that is put in place
        // meanwhile; closed first, since Windows renames nothing over a file still open
        input.close();
        return again_once_drained();
    }
    return Turn::next;
}

ReplacementQueue::Turn ReplacementQueue::leave_unwanted(std::size_t ticket,
                                                        const InputFile& input) {
    if (run_.wanted(ticket, input)) {
        return Turn::next;
    }
    Outcome outcome = outcome_at(Outcome::Step::skipped);
    outcome.left = true;
    return ended(settle(ticket, outcome));
}

// A large file goes alone, and in a together run is announced first: it takes a while.
ReplacementQueue::Turn ReplacementQueue::clear_way_for_large(std::size_t ticket) {
    if (!drain()) {
        return Turn::stop;
    }
    if (pace_ == Pace::together) {
        if (!run_.announce(ticket)) {
            stopped_ = true;
            return Turn::stop;
        }
        announced_ = ticket;
    }
    return Turn::next;
}

ReplacementQueue::Turn ReplacementQueue::begin_new_file(std::size_t ticket, InputFile&& input) {
    const ReplaceStatus begun = writer_.begin(std::move(input));
    if (begun == ReplaceStatus::ok) {
        return Turn::next;
    }
    if (begun != ReplaceStatus::not_writable && waiting_count() > 0 &&
        room_may_be_the_waiting_files(writer_.failure_cause())) {
        return again_once_drained();  // as it would have run alone
    }
    Outcome outcome = outcome_at(Outcome::Step::begin, begun, writer_.failure_cause());
    outcome.path = writer_.temp_pattern_path();
    note_unremoved(outcome, writer_.unremoved_path(), writer_.unremoved_cause());
    return ended(settle(ticket, outcome));
}

ReplacementQueue::Turn ReplacementQueue::write_new_file(std::size_t ticket) {
    const ReplacementRun::Written written = run_.write(ticket, writer_);
    if (written == ReplacementRun::Written::ready) {
        return Turn::next;
    }
    writer_.discard();
    Outcome outcome = outcome_at(Outcome::Step::write);
    outcome.left = written == ReplacementRun::Written::left;
    note_unremoved(outcome, writer_.unremoved_path(), writer_.unremoved_cause());
    return ended(settle(ticket, outcome));
}

ReplacementQueue::Turn ReplacementQueue::finish_new_file(std::size_t ticket, NewFile& finished) {
    const ReplaceStatus status = writer_.prepare(finished);
    if (status == ReplaceStatus::ok) {
        return Turn::next;
    }
    if (status == ReplaceStatus::disk_full && waiting_count() > 0) {
        return again_once_drained();
    }
    Outcome outcome = outcome_at(Outcome::Step::prepare, status, writer_.failure_cause());
    note_unremoved(outcome, writer_.unremoved_path(), writer_.unremoved_cause());
    return ended(settle(ticket, outcome));
}

bool ReplacementQueue::finish() {
    return !stopped_ && drain();
}

bool ReplacementQueue::has_room_for(std::uint64_t bytes) const {
    // A file that had to be given a name at once waits alone: each such file is a name in the
    // user's directory that a power cut leaves behind, and fusefat garbles a directory that
    // grows with many of them.
    return waiting_count() < kMaxFiles && bytes_ + bytes <= kMaxBytes &&
           std::all_of(entries_.begin(), entries_.end(),
                       [](const Entry& entry) { return !entry.waiting || entry.file.unnamed_; });
}

bool ReplacementQueue::holds(const InputFile& input) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.waiting && entry.file.input_.identity() == input.identity();
    });
}

std::size_t ReplacementQueue::waiting_count() const {
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.waiting; }));
}

bool ReplacementQueue::settle(std::size_t ticket, Outcome outcome) {
    const bool stops = !outcome.run_goes_on();
    entries_.push_back(
        {ticket, false, stops, std::move(outcome), NewFile(), std::move(leftovers_of_file_)});
    leftovers_of_file_.clear();
    if (stops) {
        drain();
        stopped_ = true;
        return false;
    }
    return entries_.size() < kMaxFiles || drain();
}

bool ReplacementQueue::add_waiting(std::size_t ticket, NewFile&& file) {
    bytes_ += file.size_;
    entries_.push_back(
        {ticket, true, false, Outcome(), std::move(file), std::move(leftovers_of_file_)});
    leftovers_of_file_.clear();
    return entries_.size() < kMaxFiles || drain();
}

bool ReplacementQueue::report(const Entry& entry, Outcome outcome) {
    outcome.leftovers = entry.leftovers;
    if (!run_.report(entry.ticket, outcome)) {
        stopped_ = true;
        return false;
    }
    return true;
}

void ReplacementQueue::drop_all() {
    entries_.clear();  // each waiting new file goes with its entry
    bytes_ = 0;
    announced_.reset();
}

std::size_t ReplacementQueue::flush_waiting() {
    // every file's flush at once; then each answer read in the order of the run, as if each
    // file had been flushed in turn
    std::vector<host::Handle> handles;
    for (const Entry& entry : entries_) {
        if (entry.waiting && entry.file.handle_to_flush() != host::kNoHandle) {
            handles.push_back(entry.file.handle_to_flush());
        }
    }
    std::vector<int> errors(handles.size(), 0);
    host::flush_files(handles.data(), errors.data(), handles.size());
    std::size_t answered = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        if (!entry.waiting) {
            continue;
        }
        const ReplaceStatus status = entry.file.handle_to_flush() != host::kNoHandle
                                         ? entry.file.flushed(errors[answered++])
                                         : entry.file.flush();
        if (status != ReplaceStatus::ok) {
            entry.outcome = outcome_at(Outcome::Step::flush, status, entry.file.cause_);
            note_unremoved(entry.outcome, entry.file.unremoved_path_, entry.file.unremoved_cause_);
            return i;
        }
    }
    return entries_.size();
}

bool ReplacementQueue::drain() {
    if (entries_.empty()) {
        return !stopped_;
    }
    const bool went_on = pace_ == Pace::together ? drain_together() : drain_one_by_one();
    drop_all();
    if (!went_on) {
        stopped_ = true;
    }
    return went_on;
}

// Every new file flushed to disk, where an interruption still ends the run with every file
// untouched; then, interruptions held from the first rename until the last report is out, the
// files put in place in order and their directories flushed, each once.
bool ReplacementQueue::drain_together() {
    const std::size_t first = entries_.front().ticket;
    if (announced_ != first && !run_.announce(first)) {
        return false;  // a run whose reports cannot be given changes no file
    }
    // the first that cannot be flushed, and every waiting file after it, stay as they are
    const std::size_t unflushed = flush_waiting();
    InterruptionsDeferred hold;
    // In place in order up to the first file that fails or that cannot be done, or until an
    // interruption waits; `last` is the last file to report.
    std::vector<std::size_t> placed;
    std::size_t last = entries_.size() - 1;
    bool goes_on = true;
    for (std::size_t i = 0; i < entries_.size() && goes_on; ++i) {
        Entry& entry = entries_[i];
        if (!entry.waiting) {
            goes_on = !entry.stops_run;
        } else if (i == unflushed) {
            goes_on = false;
        } else {
            entry.outcome = outcome_at(Outcome::Step::place, entry.file.take_place());
            entry.outcome.cause = entry.file.cause_;
            entry.outcome.path = entry.file.stray_path_;
            entry.outcome.identity = entry.file.identity();
            note_unremoved(entry.outcome, entry.file.unremoved_path_, entry.file.unremoved_cause_);
            if (is_in_place(entry.outcome.status)) {
                placed.push_back(i);
            }
            // the signal ends the run once the hold is over, the files after this untouched
            goes_on = entry.outcome.status == ReplaceStatus::ok && !host::interruption_waiting();
        }
        if (!goes_on) {
            last = i;
        }
    }
    // each directory once, whatever number of files it holds; a file is done only if its
    // directory's flush was
    std::vector<int> flush_errors(placed.size(), 0);
    for (std::size_t k = 0; k < placed.size(); ++k) {
        const Directory& dir = entries_[placed[k]].file.directory();
        std::size_t same = 0;
        while (same < k && !host::same_directory(entries_[placed[same]].file.directory(), dir)) {
            ++same;
        }
        flush_errors[k] = same < k ? flush_errors[same] : host::flush_directory(dir);
        Outcome& outcome = entries_[placed[k]].outcome;
        const bool was_done = outcome.status == ReplaceStatus::ok;
        note_directory_flush(flush_errors[k], dir, outcome.status, outcome.cause);
        if (was_done && outcome.status != ReplaceStatus::ok) {
            goes_on = false;
        }
    }
    // every file up to the last is reported, each as it is
    bool told = true;
    for (std::size_t i = 0; i <= last && told; ++i) {
        told = report(entries_[i], entries_[i].outcome);
    }
    return run_.reports_out() && told && goes_on;
}

// Every new file flushed to disk first, where an interruption still ends the run; then each
// put in place in order right after its announce, its directory flushed, with interruptions
// held, so that what is said next may count on it.
bool ReplacementQueue::drain_one_by_one() {
    const std::size_t unflushed = flush_waiting();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        if (!entry.waiting) {
            if (!report(entry, entry.outcome) || !entry.outcome.run_goes_on()) {
                return false;
            }
            continue;
        }
        if (!run_.announce(entry.ticket)) {
            return false;
        }
        if (i == unflushed) {
            report(entry, entry.outcome);
            return false;
        }
        InterruptionsDeferred hold;
        Outcome outcome = outcome_at(Outcome::Step::place, entry.file.take_place());
        if (is_in_place(outcome.status)) {
            entry.file.flush_directory(outcome.status);
        }
        outcome.cause = entry.file.cause_;
        outcome.path = entry.file.stray_path_;
        outcome.identity = entry.file.identity();
        note_unremoved(outcome, entry.file.unremoved_path_, entry.file.unremoved_cause_);
        if (!report(entry, outcome) || !run_.reports_out() || !outcome.run_goes_on()) {
            return false;
        }
    }
    return true;
}

void say_on_interruption(const std::string& line) {
    InterruptionsDeferred hold;
    host::set_interruption_note(line);
}

InterruptionsDeferred::InterruptionsDeferred() {
    host::hold_interruptions();
}

InterruptionsDeferred::~InterruptionsDeferred() {
    host::release_interruptions();
}

}  // namespace voxa
