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
//   waiting files to disk and puts them in place in order, the signals that would end the run
//   held meanwhile.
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
// The caller's interface comes first below; what its classes hold, which no caller touches, is
// in safe_file_internal.h. The life of one file through these steps, and the system calls of
// each, is at the top of safe_file.cpp. This is the one part of the tree that speaks to the host's
// file system and signals; what else the programs ask of their host is in platform/platform.h.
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

#include "platform/failure_cause.h"

// How many small files a batch may hold; the build may say fewer (1: each file alone).
#ifndef VOXA_BATCH_FILES
#define VOXA_BATCH_FILES 64
#endif

namespace voxa {

// The caller's interface.

// Which file a name or a descriptor leads to, whatever it is called.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

enum class OpenStatus {
    ok,
    cannot_open,     // missing, unreadable, or a dangling link
    not_regular,     // a directory, a FIFO, a device...
    untrusted_link,  // a symbolic link that someone else may have placed leads there (see open())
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

class InputFile;
class FileReplacement;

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

// The line an interruption writes to standard error before the run ends, saying what the run
// changed up to there (the last file put in place); "" for none. A line set right after a file
// took its place, in the report of it, is the one a signal that came meanwhile says.
void say_on_interruption(const std::string& line);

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
    // a buffer grown for blocks is left as it is: each block is read or written into it before
    // it is used, so zeroing megabytes first is work for nothing
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const PageAlignedAllocator<U>&) const {
        return true;
    }
};
using BlockBuffer = std::vector<char, PageAlignedAllocator<char>>;

}  // namespace voxa

// What the classes below hold: handles, directories, versions, the digest, the file read and
// the new file.
#include "safefile/safe_file_internal.h"

namespace voxa {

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

}  // namespace voxa
