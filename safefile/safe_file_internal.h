// What the classes of safe_file.h hold, which no caller touches: the host's handles, a
// directory, a file's version and ownership, the digest of what was read, the file read
// (InputFile, whose open, read, failure_cause, identity and size callers use), the new file
// that waits to take its place, and the hold of interruptions. Private to safefile/: included by
// safe_file.h alone, where the caller's types it uses are declared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace voxa {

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

// A regular file named like a temporary file of ours, "<name>.tmp-XXXXXX", found in a directory:
// its name there, its owner (0 where the host gives none) and its modification time, in the
// host's unit of file times.
struct LeftoverFile {
    std::string name;
    std::uint32_t owner = 0;
    std::int64_t modified_ns = 0;
};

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
