// Where the line copier takes a letter file's bytes from.
#pragma once

#include <cstddef>

#include "safefile/safe_file.h"

namespace voxa {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Bytes read, 0 at the end, -1 on an error.
    virtual long read(char* buffer, std::size_t size) = 0;
};

// The letter file being replaced, in the tools. It ends early once a write of the new file has
// failed: nothing read after that could be written, and a file of any size ends at once.
class FileSource final : public ByteSource {
  public:
    explicit FileSource(FileReplacement& replacement) : replacement_(replacement) {}
    long read(char* buffer, std::size_t size) override {
        return replacement_.failed() ? 0 : replacement_.input().read(buffer, size);
    }

  private:
    FileReplacement& replacement_;
};

}  // namespace voxa
