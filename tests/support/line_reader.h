// Lines handed out one at a time, by the rules of line_reference.h: the line-at-a-time loop that
// the benchmarks set beside the line copier. No program uses it.
#pragma once

#include <cstddef>
#include <string_view>

#include "dictool/byte_source.h"
#include "safefile/safe_file.h"

namespace voxa {

class LineReader {
  public:
    explicit LineReader(std::size_t block_size = kIoBlockSize);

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

}  // namespace voxa
