// Splits a letter file into whole lines, whatever their length and line ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "safefile/safe_file.h"

namespace voxa {

// Where the bytes come from: a file in the tools, a buffer in tests and fuzzers.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Bytes read, 0 at the end, -1 on an error.
    virtual long read(char* buffer, std::size_t size) = 0;
};

class FileSource final : public ByteSource {
  public:
    explicit FileSource(InputFile& file) : file_(file) {}
    long read(char* buffer, std::size_t size) override { return file_.read(buffer, size); }

  private:
    InputFile& file_;
};

// Hands out at most `chunk` bytes per read, to show that lines may straddle reads.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::string_view data, std::size_t chunk = static_cast<std::size_t>(-1))
        : data_(data), chunk_(chunk) {}
    long read(char* buffer, std::size_t size) override;

  private:
    std::string_view data_;
    std::size_t chunk_;
};

// LF, CR LF and CRs followed by LF each end one line; any other CR ends a line by itself (old
// Mac files). A Ctrl-Z that is the very last byte is the DOS end-of-file mark and is dropped.
// Every other byte, NUL included, is part of a line. A last line without a line end still counts.
class LineReader {
  public:
    explicit LineReader(std::size_t block_size = IO_BLOCK_SIZE);

    void reset(ByteSource& source);
    // The next line, without its line end; valid until the next call. False at the end.
    bool next(std::string_view& line);
    bool failed() const { return error_; }

  private:
    bool fill();

    BlockBuffer buffer_;
    std::size_t start_ = 0;    // first byte of the line being assembled
    std::size_t scan_ = 0;     // bytes before this hold no line end of that line
    std::size_t lone_cr_ = 0;  // CRs before this are known not to be followed by an LF
    std::size_t end_ = 0;      // end of the bytes read
    ByteSource* source_ = nullptr;
    bool eof_ = false;
    bool error_ = false;
};

// The plain statement of the rules above, one byte at a time: the fast reader must agree with it.
std::vector<std::string> split_lines_reference(std::string_view data);

}  // namespace voxa
