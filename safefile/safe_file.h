// Reading a file, and replacing a file's whole content so that no failure or crash can leave it
// half written: the new content goes to a fresh temporary file beside it, is flushed to disk and
// only then renamed over the old one.
#pragma once

#include <cstddef>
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

enum class OpenStatus {
    ok,
    cannot_open,  // missing, unreadable, or a dangling link
    not_regular,  // a directory, a FIFO, a device...
};

// A regular file opened for reading. Opening never blocks, even on a FIFO.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    OpenStatus open(const std::string& path);
    // Returns the number of bytes read, 0 at the end of the file, -1 on a read error.
    long read(void* buffer, std::size_t size);
    // Windows cannot replace a file that is still open: close it before committing its
    // replacement.
    void close();

  private:
    int fd_ = -1;
};

enum class ReplaceStatus {
    ok,
    cannot_create_temp,  // no temporary file could be made beside the target
    not_writable,        // the user may not write the target
    disk_full,           // a write or the flush to disk ran out of space (or hit a file size limit)
    write_failed,        // any other failed write or flush
    replace_failed,      // the rename over the target, or giving the new file the old one's mode
};

// The new content of one existing file. Until commit() succeeds the target is untouched; a
// replacement that is dropped, fails, or is interrupted by SIGINT, SIGTERM or SIGHUP (on Windows
// Ctrl-C, Ctrl-Break or closing the console) removes its temporary file. A target that is a
// symbolic link stays a link: the file it leads to is replaced. Only one replacement may be
// pending at a time in a process.
class FileReplacement {
  public:
    explicit FileReplacement(std::size_t buffer_size = WRITE_BLOCK_SIZE);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    ReplaceStatus begin(const std::string& target);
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

    ReplaceStatus commit();
    void discard();

  private:
    void flush_buffer();

    BlockBuffer buffer_;
    std::size_t used_ = 0;
    int fd_ = -1;
    int write_errno_ = 0;
    std::string target_;  // the file to replace, symbolic links resolved
    std::string temp_path_;
};

}  // namespace voxa
