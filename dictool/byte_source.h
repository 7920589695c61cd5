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

// The letter file, in the tools.
class FileSource final : public ByteSource {
  public:
    explicit FileSource(InputFile& file) : file_(file) {}
    long read(char* buffer, std::size_t size) override { return file_.read(buffer, size); }

  private:
    InputFile& file_;
};

}  // namespace voxa
