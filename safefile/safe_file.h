// Reading a file, and replacing a file's whole content so that no failure, crash or other user
// can make it half written or somebody else's: the new content goes to a fresh file beside it,
// unnamed where the file system allows, gets the old file's owner, access rules and mode, is
// flushed to disk and only then takes the name, once that name is seen to still hold the file
// that was read, unchanged.
//
// The calling sequence:
//
// - Write a ReplacementRun, the caller's part: write() reads the file through out.input() and
//   writes its new content into `out` (write, put, reserve/advance, take_back), answering ready,
//   left (the file stays as it is, no failure) or failed; announce() says a file is about to take
//   its place; report() tells the user an Outcome; wanted() may leave a file alone unread.
//
// - Make one ReplacementQueue for the run, with its Pace: together (many small files flushed to
//   disk at once, each directory once) or one_by_one (each file on disk before the next word).
//
// - Call replace(ticket, path) for each file, in the order of the run, then finish(). The queue
//   opens the file (InputFile), begins its new file (FileReplacement::begin), calls write(),
//   ends the writing (prepare) and keeps the NewFile waiting; when it decides, it flushes the
//   waiting files to disk and puts them in place in order, under InterruptionsDeferred.
//
// - Every file gets exactly one report(), in the order of the run: Outcome::done() is the file
//   replaced and on disk; left is a file kept on the run's word; any other outcome names the step
//   that failed (open, begin, write, prepare, flush, place) with its status and cause, and ends
//   the run once everything before it is in place and reported: replace() and finish() then
//   answer false. is_in_place() tells which failed outcomes still left the new content in place.
//
// - A run that fails, is dropped or is interrupted by a signal removes its new files and leaves
//   every file not yet in place as it was; the interrupted program then ends by that signal,
//   after the line given to say_on_interruption().
//
// The life of one file through these steps, and the system calls of each, is at the top of
// safe_file.cpp. This is the one part of the tree that speaks to the host's file system and
// signals; what else the programs ask of their host is in platform/platform.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How many small files a batch may hold; the build may say fewer (1: each file alone).
#ifndef VOXA_BATCH_FILES
#define VOXA_BATCH_FILES 64
#endif

namespace voxa {

// No file stream of these tools works with a smaller buffer.
// Keeps the name the word-list tools' documentation gives it.
inline constexpr std::size_t STREAM_BUFFER_SIZE = 10240;
// The block size actually used for reading and writing: large blocks cut the system calls.
inline constexpr std::size_t kIoBlockSize = 128 * 1024;
// A replacement file is written in larger blocks still: the kernel's cost per byte written into
// its cache falls with the size of the write.
inline constexpr std::size_t kWriteBlockSize = 1024 * 1024;

// Storage for file blocks, page aligned: the kernel copies a block from the page cache into such
// a buffer several times faster than into one that starts 16 bytes into a page, as malloc's do.
template <class T>
struct PageAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{4096};

    PageAlignedAllocator() = default;
    template <class U>
    PageAlignedAllocator(const PageAlignedAllocator<U>&) {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), kAlignment));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, kAlignment); }
    template <class U>
    bool operator==(const PageAlignedAllocator<U>&) const {
        return true;
    }
};
using BlockBuffer = std::vector<char, PageAlignedAllocator<char>>;

// A descriptor or handle of the host, closed when it goes.
class UniqueHandle {
  public:
    static constexpr std::intptr_t kNone = -1;

    UniqueHandle() = default;
    explicit UniqueHandle(std::intptr_t handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    std::intptr_t get() const { return handle_; }
    bool is_open() const { return handle_ != kNone; }
    std::intptr_t release() { return std::exchange(handle_, kNone); }
    void reset(std::intptr_t handle = kNone);

  private:
    std::intptr_t handle_ = kNone;
};

// A handle that several holders share, closed when the last of them lets it go: the directory
// that many files of a run are reached through.
class SharedHandle {
  public:
    SharedHandle() = default;
    SharedHandle(UniqueHandle&& handle)  // NOLINT: a handle handed over becomes shared
        : handle_(handle.is_open() ? std::make_shared<UniqueHandle>(std::move(handle)) : nullptr) {}

    std::intptr_t get() const { return handle_ ? handle_->get() : UniqueHandle::kNone; }
    bool is_open() const { return handle_ != nullptr; }
    void reset() { handle_.reset(); }

  private:
    std::shared_ptr<UniqueHandle> handle_;
};

// A directory as the host's calls name the files in it: through its handle where the host has
// calls relative to one (POSIX), through its path elsewhere. The path also serves messages.
// Which file a name or a descriptor leads to, whatever it is called.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct Directory {
    SharedHandle handle;
    std::string path;       // "" for the current directory, else ending in a separator
    FileIdentity identity;  // where the host can tell it; else all zero
};

// What another writer's change to an open file alters: its size, its modification and its
// change time.
struct FileVersion {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileVersion&) const = default;
};

// Who owns a file and its permission bits, where the host has them (POSIX); else all zero.
struct FileOwnership {
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;  // the permission, set-id and sticky bits
};

// Why a file could not be opened or made, where that is not what the message already says: a
// missing file needs no more words, a full table of open files does.
enum class FailureCause {
    none,
    too_many_open_files,
    no_inode_left,
    no_space_left,
    quota_exceeded,
    path_too_long,
    permission_denied,
    too_many_links,
    read_only_file_system,
    input_output_error,
    out_of_memory,
    file_in_use,       // a sharing violation or a lock: another program holds the file
    dangling_link,     // the name is a symbolic link to nothing: the file it names is not there
    new_file_changed,  // another program wrote into our named new file, which others may open
};

// The cause in the tools' French, without accents, in parentheses with a blank before them, to
// follow a message: " (trop de fichiers ouverts)"; "" for none.
const char* cause_text(FailureCause cause);
// The cause of what a standard stream's failed write left in errno.
FailureCause stream_failure_cause(int error);

enum class OpenStatus {
    ok,
    cannot_open,     // missing, unreadable, or a dangling link
    not_regular,     // a directory, a FIFO, a device...
    untrusted_link,  // a symbolic link that someone else may have placed leads there (see open())
};

// A digest of bytes fed in pieces cut anywhere: the same bytes give the same digest however
// they were cut. Not for strangers who pick their bytes: only to see a change.
class ContentDigest {
  public:
    void add(const void* data, std::size_t size);
    std::uint64_t value() const;
    std::uint64_t size() const { return length_; }
    bool operator==(const ContentDigest& other) const {
        return value() == other.value() && length_ == other.length_;
    }

  private:
    void mix(std::uint64_t word) {
        hash_ = (hash_ ^ word) * 0x9E3779B97F4A7C15ull;
        hash_ ^= hash_ >> 29;
    }
    std::uint64_t hash_ = 0x243F6A8885A308D3ull;
    std::uint64_t length_ = 0;
    unsigned char pending_[8] = {};
    std::size_t pending_size_ = 0;
};

// A regular file opened for reading, with what its replacement needs: the directory that holds
// it, its own name there, its identity and the version seen at the open. Opening never blocks,
// even on a FIFO.
class InputFile {
  public:
    InputFile() = default;
    InputFile(InputFile&&) noexcept = default;
    InputFile& operator=(InputFile&&) noexcept = default;

    // Follows a symbolic link only where its owner could have changed the file anyway and could
    // have put the link where it is: a link of the user running us, of root, or of the owner of
    // the file it finally leads to, at every step of a chain; a link with more than one name
    // only where it is ours, in a directory of ours that nobody else may write. Any other link
    // makes untrusted_link: a stranger's link in a shared directory must not steer us to a file
    // of ours.
    OpenStatus open(const std::string& path);
    // Returns the number of bytes read, 0 at the end of the file, -1 on a read error.
    long read(void* buffer, std::size_t size);
    void close();
    bool is_open() const { return file_.is_open(); }
    // Why the last open() failed (none for a name that is simply not there), or the last read.
    FailureCause failure_cause() const { return cause_; }

    const FileIdentity& identity() const { return identity_; }
    // The size seen at the open.
    std::uint64_t size() const { return version_.size; }

  private:
    friend class FileReplacement;
    friend class NewFile;
    friend class ReplacementQueue;

    UniqueHandle file_;
    Directory dir_;     // the directory that holds it
    std::string name_;  // the file's own name there
    FileIdentity identity_;
    FileVersion version_;      // as seen at the open
    FileOwnership ownership_;  // as seen at the open
    FailureCause cause_ = FailureCause::none;
    // A lease guards it from its replacement's begin: any other program that opens it for
    // writing or truncates it since is seen; a change before shows in its version.
    bool leased_ = false;
    std::uint64_t consumed_ = 0;  // bytes read so far
    // Its modification time counts whole seconds, so that a change within a second shows only in
    // its content: a digest of what was read, to be checked by a second read.
    bool coarse_clock_ = false;
    ContentDigest digest_;
};

// Set-id bits and file capabilities: what lets a program act with its owner's rights. A new file
// gets them only once no one else can reach it by another name, after everything that would
// clear them.
struct FilePrivileges {
    unsigned set_id_bits = 0;
    std::string capability;  // the attribute's value, empty when there is none
    int unreadable = 0;      // the error that kept them from being read: nothing is replaced
    bool any() const { return set_id_bits != 0 || !capability.empty(); }
};

enum class ReplaceStatus {
    ok,
    cannot_create_temp,  // no new file could be made beside the target
    // begin() was given no open file, or another replacement is being written in this process,
    // or prepare() came without a begin(): the caller's mistake, which the queue never makes
    not_begun,
    not_writable,    // the user may not write the target
    disk_full,       // a write or the flush to disk ran out of space (or hit a file size limit)
    write_failed,    // any other failed write or flush
    changed,         // the name no longer holds the file read, or another writer changed it
    replace_failed,  // the rename over the target, or keeping the old file's access rules
    // The new content is in place, but the file cannot be reported done:
    not_on_disk,      // its directory could not be flushed, so a power cut may still undo it
    old_name_left,    // the old content's last name could not be removed: a stray file
    replaced_anyway,  // a check after the swap failed, and so did the swap back
};

// Whether the target holds the new content after a replacement ended with `status`.
inline bool is_in_place(ReplaceStatus status) {
    return status == ReplaceStatus::ok || status == ReplaceStatus::not_on_disk ||
           status == ReplaceStatus::old_name_left || status == ReplaceStatus::replaced_anyway;
}

class FileReplacement;
class ReplacementQueue;

// The new file beside the one it is to replace, from its making to its taking that file's place:
// written by a FileReplacement, which then hands it over whole to wait in a ReplacementQueue.
// Until it takes the target's place the target is untouched; dropped, it removes the new file.
class NewFile {
  public:
    NewFile() = default;
    ~NewFile() { discard(); }
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool is_pending() const { return temp_.is_open(); }
    // The new file's, which the target's name leads to once it has taken its place.
    const FileIdentity& identity() const { return temp_identity_; }
    void discard();

  private:
    friend class FileReplacement;
    friend class ReplacementQueue;

    // "flushed" in the life at the top of safe_file.cpp: the flush to disk.
    ReplaceStatus flush();
    // Whether flush() has a file to flush to disk, which the queue may flush beside others and
    // hand the answer to flushed(): the new file's handle, or none.
    std::intptr_t handle_to_flush() const;
    ReplaceStatus flushed(int error);
    // "in place", steps 5 to 10, with interruptions held; the input is closed after.
    ReplaceStatus take_place();
    ReplaceStatus give_name();
    ReplaceStatus check_content_unchanged();
    // Whether the named new file holds exactly what was written into it: ok, or replace_failed
    // with its cause.
    ReplaceStatus check_written_unchanged();
    bool read_back(ContentDigest& digest);
    ReplaceStatus take_target_name();
    ReplaceStatus check_exchanged();
    ReplaceStatus rename_over_target();
    // Once the old file has lost its name, still open: where it changed after the last look,
    // its content takes the name back, or the change is told.
    ReplaceStatus keep_change_made_meanwhile(bool put_back);
    ReplaceStatus put_old_content_back();
    ReplaceStatus copy_old_file(UniqueHandle& copy, FileIdentity& copy_identity,
                                std::string& copy_name);
    const Directory& directory() const { return input_.dir_; }
    bool give_privileges();
    void remove_temp();
    // Removes our own new file `name`; where that fails, it is named in unremoved_path_.
    void remove_named(const std::string& name);
    // Flushes the directory of a file in place; `status` becomes not_on_disk where that fails.
    void flush_directory(ReplaceStatus& status);

    InputFile input_;
    UniqueHandle temp_;
    bool unnamed_ = false;  // made without a name, which it gets only when it takes its place
    // Where the new file is in its life (see the top of safe_file.cpp): each step checks the
    // state it starts from and sets the one it ends in.
    enum class State { none, writing, prepared, flushed, in_place };
    State state_ = State::none;
    FileIdentity temp_identity_;
    FileOwnership temp_ownership_;  // as it was made
    std::string temp_name_;         // in the input's directory, while it has one
    FilePrivileges privileges_;
    std::uint64_t size_ = 0;
    // A named new file that others may write, where the file system keeps no owner or mode:
    // what we wrote into it, to be found there just before it takes the target's name.
    bool check_written_ = false;
    bool written_stale_ = false;  // cut short since: made again from the file, once written
    ContentDigest written_;
    // why it could not be flushed, take its place, or be reported done
    FailureCause cause_ = FailureCause::none;
    std::string stray_path_;  // in place, the name left holding what the target held
    // a named new file that could not be removed, and why: the message names it
    std::string unremoved_path_;
    FailureCause unremoved_cause_ = FailureCause::none;
};

// The new content of one file opened with InputFile, which it owns from begin() on: the writer of
// a ReplacementQueue. Until the new file takes its place there, the file is untouched; a
// replacement that is dropped, fails, or is
// interrupted by a signal that would end the run (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1...; on
// Windows Ctrl-C, Ctrl-Break or closing the console) removes its new file, and the interrupted
// program then ends by that signal. A file reached through a symbolic link is replaced where it is
// and the link stays. Only one replacement may be written at a time in a process: begin() refuses a
// second. Reused for file after file, it keeps its buffer.
class FileReplacement {
  public:
    explicit FileReplacement(std::size_t buffer_size = kWriteBlockSize);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Takes `input`, which stays open for reading through input() until the end of the file.
    ReplaceStatus begin(InputFile&& input);
    InputFile& input() { return file_.input_; }
    // While it is written, the new file's path where it has a name already ("" for one that gets
    // its name only when it takes its place).
    const std::string& new_file_path() const { return new_file_path_; }
    // The pattern of the new file's path, "<dir><name>.tmp-XXXXXX", which the message of a new
    // file that could not be made names.
    const std::string& temp_pattern_path() const { return temp_pattern_path_; }
    // The path of a named new file that a failure left because it could not be removed, and
    // why; "" where none stays.
    const std::string& unremoved_path() const { return file_.unremoved_path_; }
    FailureCause unremoved_cause() const { return file_.unremoved_cause_; }
    // Why begin(), a write or prepare() failed, the owner or attributes
    // of the old file included, where the status does not say it already: not a refusal of the
    // user's rights by not_writable, nor a full volume by disk_full.
    FailureCause failure_cause() const {
        return cause_ != FailureCause::none ? cause_ : file_.cause_;
    }
    // True once a write failed: nothing more need be read or converted, prepare() reports it.
    bool failed() const { return write_error_ != 0; }

    void write(const void* data, std::size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }
    void put(char c) {
        if (used_ == buffer_.size()) {
            flush_buffer();
        }
        buffer_[used_++] = c;
    }
    // Room for at least `size` bytes straight in the output buffer, for kernels that write in
    // place; announce what was written with advance(). `size` may exceed the buffer size.
    char* reserve(std::size_t size);
    void advance(std::size_t size) { used_ += size; }
    // Takes the last `count` bytes written back out of the new content, whether they are still
    // in the buffer or in the temporary file already, which is then cut short: a line written
    // as it streamed may turn out to be dropped. After a failed write it changes nothing that
    // prepare() reports.
    void take_back(std::uint64_t count);

    // Ends the writing without waiting for the disk ("prepared", steps 1 to 4, and the writing
    // to disk started), and hands the new file over; the replacement is then free for the next
    // file.
    ReplaceStatus prepare(NewFile& finished);
    void discard();

  private:
    void flush_buffer();
    ReplaceStatus end_writing();

    BlockBuffer buffer_;
    std::size_t used_ = 0;
    int write_error_ = 0;
    bool reserved_ = false;            // room asked for ahead, to give back what is left over
    std::uint64_t written_ = 0;        // bytes handed to the new file
    std::uint64_t flushing_from_ = 0;  // what is not yet on its way to disk starts here
    NewFile file_;                     // the file being written, or finished and kept here
    std::string new_file_path_;
    std::string temp_pattern_path_;
    FailureCause cause_ = FailureCause::none;
};

// A regular file named like a temporary file of ours, "<name>.tmp-XXXXXX", found in a directory:
// its name there, its owner (0 where the host gives none) and its modification time, in the
// host's unit of file times.
struct LeftoverFile {
    std::string name;
    std::uint32_t owner = 0;
    std::int64_t modified_ns = 0;
};

// What became of one file of a run, handed back in the order of the run: how far it went and
// why it went no further.
struct Outcome {
    enum class Step {
        open,     // it could not be opened: `opened`, `cause`
        skipped,  // the run did not want it replaced (ReplacementRun::wanted): left as it is
        begin,    // no new file could be begun: `status`, `cause`, and `path` the new file's
                  // name or the pattern tried
        write,    // the run's writing failed, or left the file as it is (`left`)
        prepare,  // the end of the writing failed: `status`, `cause`
        flush,    // the new file could not be flushed to disk: `status`, `cause`
        place,    // it took its place (see is_in_place; ok alone is done), or could not: `status`,
                  // `cause`, and `path` a name left holding what the target held
    };
    Step step = Step::open;
    bool left = false;  // left as it is on the run's word, which is no failure
    OpenStatus opened = OpenStatus::ok;
    ReplaceStatus status = ReplaceStatus::ok;
    FailureCause cause = FailureCause::none;
    std::string path;
    FileIdentity identity;  // place: the new file's, which the target's name leads to now
    // At any step after begin: a named new file that could not be removed, and why.
    std::string unremoved_path;
    FailureCause unremoved_cause = FailureCause::none;
    // "<name>.tmp-XXXXXX" files beside it, of its owner or ours, older than the run: left by a
    // run that was killed, maybe the only copy of a new content, so named and never removed.
    std::vector<std::string> leftovers;

    bool done() const { return step == Step::place && status == ReplaceStatus::ok; }
    // Whether the run goes on after this file.
    bool run_goes_on() const { return done() || left; }
};

// What a run of replacements does with each file: the caller's part, which ReplacementQueue
// calls. Tickets are the caller's own numbers for its files.
class ReplacementRun {
  public:
    enum class Written { ready, left, failed };

    virtual ~ReplacementRun() = default;
    // Whether the file opened is to be replaced at all; if not, it is left as it is.
    virtual bool wanted(std::size_t ticket, const InputFile& input) {
        (void)ticket;
        (void)input;
        return true;
    }
    // Writes the file's new content into `out`, begun on it and reading it through out.input().
    virtual Written write(std::size_t ticket, FileReplacement& out) = 0;
    // Said before files take their places (see ReplacementQueue::Pace); false stops the run
    // before anything more is changed.
    virtual bool announce(std::size_t ticket) = 0;
    // The outcome of a file; false when it could not be told, which stops the run.
    virtual bool report(std::size_t ticket, const Outcome& outcome) = 0;
    // Called once the reports of the files just put in place are given, interruptions still
    // held: the place to make sure they reached their reader.
    virtual bool reports_out() { return true; }
};

// The one way the tools replace files: each file is opened, written and handed over to wait
// with others, so that many small files are flushed to disk together; the queue puts them in
// place strictly in the order they came, and reports every file's outcome in that order,
// files left as they are and failures included. It alone decides when the waiting files go
// first: a file already waiting (named again, or through a link), no descriptor or no room
// while others wait, a large file, a new file that needs a name at once, a full queue. The
// first failure ends the run once everything before it is in place and reported.
class ReplacementQueue {
  public:
    enum class Pace {
        // The waiting files take their places together, after announce() of the first of
        // them, and each directory is flushed once; a large file is announced before it is
        // written, since it takes a while.
        together,
        // Each file takes its place right after its announce(), and its directory is flushed
        // before anything more is said: an announce means the file before it is on disk.
        one_by_one,
    };
    // Bounds that keep the extra disk room and the open descriptors small.
    static constexpr std::size_t kMaxFiles = VOXA_BATCH_FILES;
    static constexpr std::uint64_t kMaxBytes = 32ull * 1024 * 1024;

    ReplacementQueue(Pace pace, ReplacementRun& run, std::size_t buffer_size = kWriteBlockSize);
    ReplacementQueue(const ReplacementQueue&) = delete;
    ReplacementQueue& operator=(const ReplacementQueue&) = delete;

    // Replaces the file at `path`, at once or once those before it are done. False once the run
    // has stopped, everything up to there reported.
    bool replace(std::size_t ticket, const std::string& path);
    // Puts every file still waiting in place; false when the run stopped.
    bool finish();

  private:
    struct Entry {
        std::size_t ticket;
        bool waiting;    // its new file waits in `file`; else `outcome` is final
        bool stops_run;  // a failure found before its turn
        Outcome outcome;
        NewFile file;
        std::vector<std::string> leftovers;  // told with its outcome, whatever that is
    };
    struct DirectoryLeftovers {
        FileIdentity directory;
        std::vector<LeftoverFile> found;  // not yet told
    };
    // The leftovers of an earlier run beside `input`, each told once a run: its directory is read
    // the first time a file of it is met.
    std::vector<std::string> leftovers_beside(const InputFile& input);

    // The steps of replace(), each answering what comes next: the next step, the file again
    // from its open once the waiting files are in place, or the end of its turn, the run going
    // on (done) or stopped.
    enum class Turn { next, again, done, stop };
    static Turn ended(bool goes_on);
    Turn again_once_drained();
    Turn open_for_turn(std::size_t ticket, const std::string& path, InputFile& input);
    Turn leave_unwanted(std::size_t ticket, const InputFile& input);
    Turn clear_way_for_large(std::size_t ticket);
    Turn begin_new_file(std::size_t ticket, InputFile&& input);
    Turn write_new_file(std::size_t ticket);
    Turn finish_new_file(std::size_t ticket, NewFile& finished);

    bool has_room_for(std::uint64_t bytes) const;
    bool holds(const InputFile& input) const;
    std::size_t waiting_count() const;
    // Leaves the file's final outcome for its turn; false when it stops the run.
    bool settle(std::size_t ticket, Outcome outcome);
    bool add_waiting(std::size_t ticket, NewFile&& file);
    // Puts the waiting files in place and reports every entry; false when the run stops.
    bool drain();
    // Flushes the waiting new files to disk, which may take long: an interruption still ends
    // the run here. Returns the index of the first that cannot be, its outcome set, or the
    // number of entries.
    std::size_t flush_waiting();
    bool drain_together();
    bool drain_one_by_one();
    // Tells the run `outcome`, with the leftovers found beside the entry's file.
    bool report(const Entry& entry, Outcome outcome);
    void drop_all();

    Pace pace_;
    ReplacementRun& run_;
    FileReplacement writer_;
    std::vector<Entry> entries_;
    std::uint64_t bytes_ = 0;
    bool stopped_ = false;
    std::optional<std::size_t> announced_;  // a large file announced before it was written
    std::vector<DirectoryLeftovers> leftovers_;
    std::vector<std::string> leftovers_of_file_;  // of the file replace() works on
    std::int64_t run_start_ns_;
};

// The line an interruption writes to standard error before the run ends, saying what the run
// changed up to there (the last file put in place); "" for none. A line set right after a file
// took its place, in the report of it, is the one a signal that came meanwhile says.
void say_on_interruption(const std::string& line);

// While one lives, the signals that would end the run (Ctrl-C and the like on Windows) wait: a
// file that was replaced is reported as done before the run can be stopped.
class InterruptionsDeferred {
  public:
    InterruptionsDeferred();
    ~InterruptionsDeferred();
    InterruptionsDeferred(const InterruptionsDeferred&) = delete;
    InterruptionsDeferred& operator=(const InterruptionsDeferred&) = delete;
};

}  // namespace voxa
