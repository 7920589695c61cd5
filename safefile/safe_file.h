// Reading a file, and replacing a file's whole content so that no failure, crash or other user
// can make it half written or somebody else's: the new content goes to a fresh temporary file
// beside it, gets the old file's owner, access rules and mode, is flushed to disk and only then
// renamed over the name, once that name is seen to still hold the file that was read.
//
// This is the one part of the tree that speaks to the host's file system and signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace voxa {

// No file stream of these tools works with a smaller buffer.
inline constexpr std::size_t STREAM_BUFFER_SIZE = 10240;
// The block size actually used for reading and writing: large blocks cut the system calls.
inline constexpr std::size_t IO_BLOCK_SIZE = 128 * 1024;
// A replacement file is written in larger blocks still: the kernel's cost per byte written into
// its cache falls with the size of the write.
inline constexpr std::size_t WRITE_BLOCK_SIZE = 1024 * 1024;

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// True when something, of any kind, is at `path`.
bool path_exists(const std::string& path);
// The full path of the running program, or "" when the host cannot tell.
std::string running_program_path();

// Storage for file blocks, page aligned: the kernel copies a block from the page cache into such
// a buffer several times faster than into one that starts 16 bytes into a page, as malloc's do.
template <class T>
struct PageAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{4096};

    PageAlignedAllocator() = default;
    template <class U>
    PageAlignedAllocator(const PageAlignedAllocator<U>&) {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, alignment); }
    template <class U>
    bool operator==(const PageAlignedAllocator<U>&) const {
        return true;
    }
};
using BlockBuffer = std::vector<char, PageAlignedAllocator<char>>;

// Which file a name or a descriptor leads to, whatever it is called.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

class FileReplacement;

enum class OpenStatus {
    ok,
    cannot_open,     // missing, unreadable, or a dangling link
    not_regular,     // a directory, a FIFO, a device...
    untrusted_link,  // a symbolic link of another user leads there (see open())
};

// A regular file opened for reading, with what its replacement needs: the directory that holds
// it, its own name there, and its identity. Opening never blocks, even on a FIFO.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Follows a symbolic link only where its owner could have changed the file anyway: a link
    // of the user running us, of root, or of the owner of the file it finally leads to, at every
    // step of a chain. Any other link makes untrusted_link: a stranger's link in a shared
    // directory must not steer us to a file of ours.
    OpenStatus open(const std::string& path);
    // Returns the number of bytes read, 0 at the end of the file, -1 on a read error.
    long read(void* buffer, std::size_t size);
    void close();
    bool is_open() const { return file_ != kNoHandle; }

  private:
    friend class FileReplacement;
    static constexpr std::intptr_t kNoHandle = -1;

    std::intptr_t file_ = kNoHandle;  // the host's descriptor or handle
    std::intptr_t dir_ = kNoHandle;   // the directory that holds it, where the host has them
    std::string dir_path_;            // that directory as a path, for names and messages
    std::string name_;                // the file's own name in that directory
    FileIdentity identity_;
    FileReplacement* replacement_ = nullptr;  // pending on this file; dropped if we go first
};

enum class ReplaceStatus {
    ok,
    cannot_create_temp,  // no temporary file could be made beside the target
    not_writable,        // the user may not write the target
    disk_full,           // a write or the flush to disk ran out of space (or hit a file size limit)
    write_failed,        // any other failed write or flush
    changed,             // the name no longer holds the file that was read: someone moved it
    replace_failed,      // the rename over the target, or keeping the old file's access rules
};

// The new content of one file opened with InputFile. Until commit() succeeds the file is
// untouched; a replacement that is dropped, fails, or is interrupted by SIGINT, SIGTERM, SIGHUP
// or SIGPIPE (on Windows Ctrl-C, Ctrl-Break or closing the console) removes its temporary file,
// and the interrupted program then ends by that signal. A file reached through a symbolic link is
// replaced where it is and the link stays. Only one replacement may be pending at a time in a
// process: begin() refuses a second.
class FileReplacement {
  public:
    explicit FileReplacement(std::size_t buffer_size = WRITE_BLOCK_SIZE);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // `input` stays open until commit() or discard(), which close it.
    ReplaceStatus begin(InputFile& input);
    // The temporary file's name, or the pattern tried when it could not be created.
    const std::string& temp_path() const { return temp_path_; }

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
    // commit() reports.
    void take_back(std::uint64_t count);

    ReplaceStatus commit();
    void discard();

  private:
    void flush_buffer();
    void remove_temp();

    BlockBuffer buffer_;
    std::size_t used_ = 0;
    int write_error_ = 0;
    bool reserved_ = false;            // room asked for ahead, to give back what is left over
    std::uint64_t written_ = 0;        // bytes handed to the temporary file
    std::uint64_t flushing_from_ = 0;  // what is not yet on its way to disk starts here
    InputFile* input_ = nullptr;
    std::intptr_t temp_ = InputFile::kNoHandle;
    FileIdentity temp_identity_;
    std::string temp_name_;  // in the input's directory
    std::string temp_path_;
};

// While one lives, SIGINT, SIGTERM, SIGHUP and SIGPIPE (Ctrl-C and the like on Windows) wait: a
// file that was replaced is reported as done before the run can be stopped. Hold one from just
// before commit() until the report of that file is out.
class InterruptionsDeferred {
  public:
    InterruptionsDeferred();
    ~InterruptionsDeferred();
    InterruptionsDeferred(const InterruptionsDeferred&) = delete;
    InterruptionsDeferred& operator=(const InterruptionsDeferred&) = delete;

  private:
    alignas(8) unsigned char saved_[128];  // the host's saved signal mask
};

}  // namespace voxa
