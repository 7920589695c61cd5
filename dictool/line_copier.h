// The inner loop of the dictionary tools: one letter file through the tool's line rule, in bulk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpufeatures/kernel_table.h"
#include "dictool/byte_source.h"
#include "dictool/dictool.h"
#include "safefile/safe_file.h"

namespace voxa {

// Where the kept lines go: the new letter file in the tools, memory in tests and benchmarks.
class LineSink {
  public:
    virtual ~LineSink() = default;
    // Room for at least `size` bytes; advance() then tells how many were written.
    virtual char* reserve(std::size_t size) = 0;
    virtual void advance(std::size_t size) = 0;
    // A line too long to hold goes out as it streams; should it turn out to be dropped, the
    // output goes back to where it began, however much of it has reached the file since.
    virtual std::uint64_t mark() const = 0;
    virtual void rewind_to(std::uint64_t mark) = 0;
};

class ReplacementSink final : public LineSink {
  public:
    explicit ReplacementSink(FileReplacement& out) : out_(out) {}
    char* reserve(std::size_t size) override { return out_.reserve(size); }
    void advance(std::size_t size) override {
        out_.advance(size);
        advanced_ += size;
    }
    // Counted from the sink's own start: a header may have gone to the replacement before.
    std::uint64_t mark() const override { return advanced_; }
    void rewind_to(std::uint64_t mark) override {
        out_.take_back(advanced_ - mark);
        advanced_ = mark;
    }

  private:
    FileReplacement& out_;
    std::uint64_t advanced_ = 0;
};

// The copier's inner loops for both rules, one set per implementation: beyond the architecture's
// baseline, byte shuffles (ssse3), then 32-byte vectors and bit-counting instructions (avx2).
// All give the same output.
struct PassResult;  // what a pass over a buffer leaves: inside the copier
struct CopierLoops {
    // A pass over one buffer: every line it holds through the rule, from start up to end.
    using Pass = PassResult (*)(const char* bytes, std::size_t start, std::size_t end, bool eof,
                                char* out);
    // For a line being streamed: the first LF or CR from `from` on, or of what the rule looks for
    // too when `marks` is set; end when there is none.
    using StopFinder = std::size_t (*)(const char* bytes, std::size_t from, std::size_t end,
                                       bool marks);
    Pass comments_and_empty;
    Pass digits_and_tabs;
    StopFinder line_end;  // a '#' matters only as the first byte: line ends alone
    StopFinder line_end_or_digit;
};

// baseline, then ssse3 and avx2 on x86 where the processor has them.
const KernelTable<CopierLoops>& copier_kernels();

// Writes every line of the source that the rule keeps, ended by one LF.
//
// Lines end at an LF, a CR LF, a run of CRs before an LF, or a CR by itself (old Mac files); a
// Ctrl-Z that is the very last byte is the DOS end-of-file mark and goes; any other byte, NUL
// included, belongs to its line, and a last line without a line end counts too.
//
// The bytes are looked at 64 at a time, with one mask bit per byte for LFs, CRs and what the
// rule looks for, and the copier is in one of three states. In bulk, a chunk whose only line ends
// are LFs and CR LF pairs, as in nearly every word list, goes out in one piece. Line by line, any
// other chunk goes line end by line end. Streaming, a line longer than half the block is not
// held: it is decided by its first byte, or, for the digit rule, written as it comes and taken
// back at its first digit or tab, so memory stays the same for any line.
class LineCopier {
  public:
    // The implementation the program runs (copier_kernels().chosen()), unless told otherwise.
    explicit LineCopier(std::size_t block_size = kIoBlockSize);
    LineCopier(std::size_t block_size, const Implementation<CopierLoops>& kernels);

    // False on a read error; the output is then incomplete.
    bool copy(ByteSource& source, LineRule rule, LineSink& out);

  private:
    std::size_t block_size_;
    std::size_t long_line_;  // an unfinished line longer than this streams
    const CopierLoops* loops_;
    BlockBuffer buffer_;
};

}  // namespace voxa
