// The inner loop of the dictionary tools: one letter file through a line filter, in bulk.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dictool/dictool.h"
#include "dictool/line_reader.h"
#include "safefile/safe_file.h"

namespace voxa {

// Where the kept lines go: the new letter file in the tools, memory in tests and benchmarks.
class LineSink {
  public:
    virtual ~LineSink() = default;
    // Room for at least `size` bytes; advance() then tells how many were written.
    virtual char* reserve(std::size_t size) = 0;
    virtual void advance(std::size_t size) = 0;
};

class ReplacementSink final : public LineSink {
  public:
    explicit ReplacementSink(FileReplacement& out) : out_(out) {}
    char* reserve(std::size_t size) override { return out_.reserve(size); }
    void advance(std::size_t size) override { out_.advance(size); }

  private:
    FileReplacement& out_;
};

class StringSink final : public LineSink {
  public:
    char* reserve(std::size_t size) override {
        text.resize(used_ + size);
        return text.data() + used_;
    }
    void advance(std::size_t size) override {
        used_ += size;
        text.resize(used_);
    }

    std::string text;

  private:
    std::size_t used_ = 0;
};

// Writes every line of the source that `drop_line` keeps, ended by one LF: the same bytes as
// taking the lines from LineReader and writing each kept one with an LF. Lines are found with
// vector masks a cache line at a time; a run of kept lines with bare LF ends goes out in one
// copy, any other kept line in a few wide stores. The two filters of the tools are recognised and
// decided from the masks as well; any other filter is called once per line.
// The builds of the copier's inner loop: beyond the architecture's baseline, byte shuffles
// (SSSE3), then 32-byte vectors and bit-counting instructions (AVX2). All give the same output.
enum class CopierIsa { baseline, ssse3, avx2 };

// Those this CPU runs, the baseline first and the fastest last.
std::vector<CopierIsa> runnable_copier_isas();

class LineCopier {
  public:
    // The fastest build that runs here, unless told otherwise (for tests).
    explicit LineCopier(std::size_t block_size = IO_BLOCK_SIZE);
    LineCopier(std::size_t block_size, CopierIsa isa);

    // False on a read error; the output is then incomplete.
    bool copy(ByteSource& source, LineFilter drop_line, LineSink& out);

  private:
    std::size_t block_size_;
    CopierIsa isa_;
    BlockBuffer buffer_;
};

}  // namespace voxa
