#include "dictool/line_copier.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "cpufeatures/cpu_features.h"

#if VOXA_X86
#include <immintrin.h>
#endif

namespace voxa {

// What a pass over one buffer leaves: where the first line not finished yet starts, and the bytes
// written.
struct PassResult {
    std::size_t unfinished;
    std::size_t written;
};

namespace {

constexpr char kEndOfFileMark = 0x1A;

// Lines are looked for in chunks of 64 bytes, one bit per byte in each mask.
constexpr std::size_t kChunk = 64;
// Reads land on a page boundary, the unfinished line just before it: the kernel copies into
// aligned memory much faster.
constexpr std::size_t kReadAlignment = 4096;
// Copies go in pieces of up to 64 bytes, which may read and write this far past their end.
constexpr std::size_t kSlack = 64;

using Mask = std::uint64_t;
constexpr Mask kAllBits = ~Mask{0};

struct ChunkMasks {
    Mask lf;
    Mask cr;
    Mask marks;  // what the rule looks for: '#' for comments, digits and tabs for the other
};

template <LineRule rule>
bool is_mark(char c) {
    if constexpr (rule == LineRule::drop_comments_and_empty) {
        return c == '#';
    } else {
        return c == '\t' || (c >= '0' && c <= '9');
    }
}

// The first n bytes, n <= 64, one at a time.
template <LineRule rule>
ChunkMasks scan_bytes(const char* p, std::size_t n) {
    ChunkMasks m{0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        const Mask bit = Mask{1} << i;
        m.lf |= p[i] == '\n' ? bit : 0;
        m.cr |= p[i] == '\r' ? bit : 0;
        m.marks |= is_mark<rule>(p[i]) ? bit : 0;
    }
    return m;
}

// ---- The vector widths: the scan is written once over these.

#if VOXA_X86
// What each implementation of the copier is compiled for; the same lists decide where it runs.
#define VOXA_SSSE3_COPIER "ssse3"
#define VOXA_AVX2_COPIER "avx2,bmi,bmi2,lzcnt,popcnt"
#endif

// Each width gives the mask of the bytes at p that equal c, or that lie between low and high or
// equal c. No vector passes between functions: the widths are written once over these, in plain
// code.
#if VOXA_X86
// The baseline of x86-64; 32-bit programs use it in the ssse3 implementation only.
#define VOXA_SSE2_LINES VOXA_TARGET("sse2")
struct Sse2Bytes {
    static constexpr std::size_t kWidth = 16;
    VOXA_SSE2_LINES static __m128i load(const char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    VOXA_SSE2_LINES static Mask equal_bits(const char* p, char c) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(p), _mm_set1_epi8(c))));
    }
    // One compare more, not one mask more: the digit rule's marks cost little over the comments'.
    VOXA_SSE2_LINES static Mask range_or_equal_bits(const char* p, char low, char high, char c) {
        const __m128i v = load(p);
        // v - low is at most high - low, unsigned, for the bytes in the range only
        const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(low));
        const __m128i in = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(high - low)), d);
        return static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(in, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)))));
    }
};

#define VOXA_AVX2_LINES VOXA_TARGET(VOXA_AVX2_COPIER)
struct Avx2Bytes {
    static constexpr std::size_t kWidth = 32;
    VOXA_AVX2_LINES static __m256i load(const char* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    VOXA_AVX2_LINES static Mask equal_bits(const char* p, char c) {
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(load(p), _mm256_set1_epi8(c))));
    }
    VOXA_AVX2_LINES static Mask range_or_equal_bits(const char* p, char low, char high, char c) {
        const __m256i v = load(p);
        const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8(low));
        const __m256i in = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(high - low)), d);
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_or_si256(in, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)))));
    }
};
#endif

template <LineRule rule, class Bytes>
ChunkMasks scan_chunk(const char* p) {
    ChunkMasks m{0, 0, 0};
    // unrolled, so that each shift is a constant
#pragma GCC unroll 4
    for (std::size_t at = 0; at < kChunk; at += Bytes::kWidth) {
        m.lf |= Bytes::equal_bits(p + at, '\n') << at;
        m.cr |= Bytes::equal_bits(p + at, '\r') << at;
        if constexpr (rule == LineRule::drop_comments_and_empty) {
            m.marks |= Bytes::equal_bits(p + at, '#') << at;
        } else {
            m.marks |= Bytes::range_or_equal_bits(p + at, '0', '9', '\t') << at;
        }
    }
    return m;
}

// ---- Packing the bytes of a chunk whose bit is set in `keep`; returns their number. Up to 64
// bytes past them may be overwritten.

// In 32-byte pieces, without a call: both buffers have kSlack bytes to spare past the bytes.
inline void copy_bytes(const char* in, std::size_t size, char* out) {
    for (std::size_t k = 0; k < size; k += 32) {
        std::memcpy(out + k, in + k, 32);
    }
}

// A line and its LF.
inline std::size_t copy_line(const char* line, std::size_t size, char* out) {
    copy_bytes(line, size, out);
    out[size] = '\n';
    return size + 1;
}

// Run by run between the bytes that go.
std::size_t pack_by_runs(const char* in, Mask keep, char* out) {
    std::size_t w = 0;
    std::size_t from = 0;
    for (Mask gone = ~keep; gone != 0; gone &= gone - 1) {
        const auto at = static_cast<std::size_t>(std::countr_zero(gone));
        copy_bytes(in + from, at - from, out + w);
        w += at - from;
        from = at + 1;
    }
    copy_bytes(in + from, kChunk - from, out + w);
    return w + kChunk - from;
}

#if VOXA_X86
// For each 8-bit mask, the places of its set bits, packed: a byte shuffle that keeps those bytes.
struct PackTables {
    std::array<std::array<unsigned char, 8>, 256> shuffle;
    std::array<unsigned char, 256> count;
};

constexpr PackTables make_pack_tables() {
    PackTables t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned n = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((mask >> bit) & 1) {
                t.shuffle[mask][n++] = static_cast<unsigned char>(bit);
            }
        }
        for (unsigned rest = n; rest < 8; ++rest) {
            t.shuffle[mask][rest] = 0x80;  // a zero byte
        }
        t.count[mask] = static_cast<unsigned char>(n);
    }
    return t;
}

constexpr PackTables kPack = make_pack_tables();

// Eight bytes at a time through one byte shuffle.
VOXA_TARGET(VOXA_SSSE3_COPIER)
inline std::size_t pack_by_shuffles(const char* in, Mask keep, char* out) {
    std::size_t w = 0;
    for (unsigned group = 0; group < 8; ++group) {
        const unsigned mask = (keep >> (8 * group)) & 0xFF;
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8 * group));
        const __m128i shuffle =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack.shuffle[mask].data()));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + w), _mm_shuffle_epi8(bytes, shuffle));
        w += kPack.count[mask];
    }
    return w;
}
#endif

// ---- The instructions of each implementation: how a chunk is scanned and how its kept bytes
// are packed.

struct BaselineInstructions {
#if VOXA_X86 && defined(__SSE2__)
    using Bytes = Sse2Bytes;
#else
    using Bytes = void;  // one byte at a time
#endif
    static std::size_t pack(const char* in, Mask keep, char* out) {
        return pack_by_runs(in, keep, out);
    }
};

#if VOXA_X86
struct Ssse3Instructions {
    using Bytes = Sse2Bytes;
    static std::size_t pack(const char* in, Mask keep, char* out) {
        return pack_by_shuffles(in, keep, out);
    }
};

struct Avx2Instructions {
    using Bytes = Avx2Bytes;
    static std::size_t pack(const char* in, Mask keep, char* out) {
        return pack_by_shuffles(in, keep, out);
    }
};
#endif

template <LineRule rule, class Isa>
inline ChunkMasks scan_full_chunk(const char* p) {
    if constexpr (std::is_void_v<typename Isa::Bytes>) {
        return scan_bytes<rule>(p, kChunk);
    } else {
        return scan_chunk<rule, typename Isa::Bytes>(p);
    }
}

// The pass over one buffer: [start, end) of `bytes` is not handled yet, and `out` has room for
// all of it plus one LF and kSlack.
//
// The pass is in one of two states, and each chunk decides which:
//
// - Line by line (any chunk with another line end than LF or CR LF, and the short one at the
//   end): each line is written whole once its end is known, so nothing of the unfinished line is
//   in the output yet.
// - In bulk (a chunk whose only line ends are LFs and CR LF pairs, nearly every chunk): the chunk
//   goes out in one piece, the lines to drop found from the masks, their bytes and the CRs taken
//   out by one packing. The kept bytes of the unfinished line are in the output already, from
//   line_out_ on.
//
// Entering bulk writes what the unfinished line has so far; leaving it takes those bytes back out
// of the output, since line by line writes the line whole at its end. A line too long for the
// buffer is not the pass's business: LineCopier::copy streams it (LongLine).
template <LineRule rule, class Isa>
class BufferPass {
  public:
    BufferPass(const char* bytes, std::size_t start, std::size_t end, bool eof, char* out)
        : bytes_(bytes), end_(end), eof_(eof), out_(out), line_(start), pos_(start) {}

    PassResult run() {
        while (pos_ < end_) {
            const std::size_t length = end_ - pos_ < kChunk ? end_ - pos_ : kChunk;
            ChunkMasks m;
            if (length == kChunk) [[likely]] {
                m = scan_full_chunk<rule, Isa>(bytes_ + pos_);
                if (ends_only_in_lf(m)) [[likely]] {
                    copy_chunk_in_bulk(m);
                    continue;
                }
            } else {
                m = scan_bytes<rule>(bytes_ + pos_, length);
            }
            if (!copy_chunk_line_by_line(m, length)) {
                return {line_, written_};  // for what follows CRs at the end of the buffer
            }
        }
        leave_bulk();
        if (eof_ && line_ < end_) {
            end_line(end_, end_);  // the last line, without a line end
        }
        return {line_, written_};
    }

  private:
    // Every CR of the chunk comes just before an LF, the one of the last byte possibly just
    // after the chunk.
    bool ends_only_in_lf(const ChunkMasks& m) const {
        const Mask unpaired = m.cr & ~(m.lf >> 1);
        return (unpaired << 1) == 0 &&
               ((unpaired >> 63) == 0 || (pos_ + kChunk < end_ && bytes_[pos_ + kChunk] == '\n'));
    }

    // The chunk at pos_, whose every line end is an LF or CR LF.
    void copy_chunk_in_bulk(const ChunkMasks& m) {
        enter_bulk();
        const Mask lf = m.lf;
        // the first byte of each line that starts in the chunk
        const Mask starts = (lf << 1) | (line_ == pos_ ? 1 : 0);
        // a bit at the first byte in the chunk of each dropped line
        Mask seeds = dropping_ ? 1 : 0;
        if constexpr (rule == LineRule::drop_comments_and_empty) {
            // a '#' first, or nothing before the line end
            seeds |= starts & (m.marks | lf | m.cr);
        } else {
            seeds |= starts_of_lines_with_marks(m.marks, lf, starts);
        }
        // A seed added to the non-LF bits runs along its line as a carry and stops at the LF:
        // the bits that change are the dropped line's bytes and its LF. On 16 bytes of the digit
        // rule, bit i under byte i (so the carries run to the right), n for LF and t for tab:
        //
        //     bytes      a b n c 1 d n e f n t g n h i 3
        //     lf         . . 1 . . . 1 . . 1 . . 1 . . .
        //     seeds      . . . 1 . . . . . . 1 . . 1 . .   the starts of "c1d", "\tg" and "hi3"
        //     ~lf        1 1 . 1 1 1 . 1 1 . 1 1 . 1 1 1
        //     ~lf+seeds  1 1 . . . . 1 1 1 . . . 1 . . .
        //     changed    . . . 1 1 1 1 . . . 1 1 1 1 1 1   ~lf ^ (~lf+seeds)
        //     keep       1 1 1 . . . . 1 1 1 . . . . . .   "ab\nef\n"
        //
        // The carry of "hi3" runs out of the top bit: the line goes on, dropped, into the next
        // chunk, whose bit 0 it seeds.
        Mask carried;
        dropping_ = __builtin_add_overflow(~lf, seeds, &carried);
        const Mask keep = ~((~lf ^ carried) | m.cr);
        if (keep == kAllBits) {
            std::memcpy(out_ + written_, bytes_ + pos_, kChunk);
            written_ += kChunk;
        } else {
            written_ += Isa::pack(bytes_ + pos_, keep, out_ + written_);
        }
        if (lf != 0) {
            const auto last_lf = static_cast<std::size_t>(63 - std::countl_zero(lf));
            line_ = pos_ + last_lf + 1;
            // the bytes after the last LF are kept, but for a CR at the very end, unless dropped
            line_out_ = dropping_ ? written_ : written_ - (63 - last_lf - (m.cr >> 63));
        }
        pos_ += kChunk;
    }

    // For the digit rule: the seed of every line with a digit or a tab. A line that began in an
    // earlier chunk is taken back from the output and seeded at bit 0.
    Mask starts_of_lines_with_marks(Mask marks, Mask lf, Mask starts) {
        Mask seeds = 0;
        while (marks != 0) {
            const auto at = static_cast<unsigned>(std::countr_zero(marks));
            const Mask up_to = (Mask{2} << at) - 1;
            const Mask own_start = starts & up_to;
            if (own_start != 0) {
                seeds |= Mask{1} << (63 - std::countl_zero(own_start));
            } else {
                written_ = line_out_;
                seeds |= 1;
            }
            // on to the marks of the next line
            const Mask line_end = lf & ~up_to;
            marks = line_end == 0 ? 0 : marks & ~((Mask{2} << std::countr_zero(line_end)) - 1);
        }
        return seeds;
    }

    // The chunk at pos_, `length` bytes, one line end at a time. False when it ends in CRs at
    // the end of the buffer: whether an LF follows them is not known yet.
    bool copy_chunk_line_by_line(const ChunkMasks& m, std::size_t length) {
        leave_bulk();
        for (Mask ends = m.lf | m.cr; ends != 0;) {
            const std::size_t at = pos_ + static_cast<std::size_t>(std::countr_zero(ends));
            if (bytes_[at] == '\n') {
                // a CR just before is the last byte of the chunk before, paired with this LF
                const bool cr = at > line_ && bytes_[at - 1] == '\r';
                end_line(at - cr, at + 1);
            } else {
                std::size_t crs_end = at + 1;
                while (crs_end < end_ && bytes_[crs_end] == '\r') {
                    ++crs_end;
                }
                if (crs_end == end_ && !eof_) {
                    return false;
                }
                if (crs_end < end_ && bytes_[crs_end] == '\n') {
                    end_line(at, crs_end + 1);
                } else {
                    // every CR of the run ends a line; those after the first end empty ones
                    for (std::size_t cr = at; cr < crs_end; ++cr) {
                        end_line(cr, cr + 1);
                    }
                }
            }
            if (line_ >= pos_ + kChunk) {
                pos_ = line_;  // the line end went on past the chunk
                return true;
            }
            ends &= kAllBits << (line_ - pos_);
        }
        pos_ += length;
        return true;
    }

    // The line from line_ to content_end is complete; the next one starts at next.
    void end_line(std::size_t content_end, std::size_t next) {
        const std::string_view line(bytes_ + line_, content_end - line_);
        if (!line_is_dropped(rule, line)) {
            written_ += copy_line(line.data(), line.size(), out_ + written_);
        }
        line_ = next;
    }

    // From line by line to bulk: the unfinished line's bytes so far go out, unless they already
    // drop it (a '#' first, a digit or a tab: what follows cannot save it).
    void enter_bulk() {
        if (in_bulk_) {
            return;
        }
        in_bulk_ = true;
        line_out_ = written_;
        const std::string_view begun(bytes_ + line_, pos_ - line_);  // holds no line end
        dropping_ = !begun.empty() && line_is_dropped(rule, begun);
        if (!dropping_) {
            copy_bytes(begun.data(), begun.size(), out_ + written_);
            written_ += begun.size();
        }
    }

    // Back to line by line, which writes the unfinished line whole at its end.
    void leave_bulk() {
        if (in_bulk_) {
            in_bulk_ = false;
            written_ = line_out_;
        }
    }

    const char* const bytes_;
    const std::size_t end_;  // end of the bytes read
    const bool eof_;         // nothing comes after end_
    char* const out_;
    // Every line that ends before line_ is written or dropped; line_ <= pos_ between chunks.
    std::size_t line_;
    std::size_t pos_;  // first byte of the next chunk
    std::size_t written_ = 0;
    // The state: in bulk, or else line by line. In bulk, the unfinished line's kept bytes are in
    // out_ from line_out_ up to written_, and none if dropping_: it is known to be dropped. (A
    // bool: an enum of the two made the compiler allocate the loop's registers worse.)
    bool in_bulk_ = false;
    std::size_t line_out_ = 0;
    bool dropping_ = false;
};

// For a line being streamed: the first LF or CR in [from, end), or of what the rule looks for too
// when `marks` is set; end when there is none.
template <LineRule rule, class Isa>
std::size_t find_stop(const char* bytes, std::size_t from, std::size_t end, bool marks) {
    std::size_t at = from;
    for (; end - at >= kChunk; at += kChunk) {
        const ChunkMasks m = scan_full_chunk<rule, Isa>(bytes + at);
        const Mask stops = m.lf | m.cr | (marks ? m.marks : 0);
        if (stops != 0) {
            return at + static_cast<std::size_t>(std::countr_zero(stops));
        }
    }
    const ChunkMasks m = scan_bytes<rule>(bytes + at, end - at);
    const Mask stops = m.lf | m.cr | (marks ? m.marks : 0);
    return stops != 0 ? at + static_cast<std::size_t>(std::countr_zero(stops)) : end;
}

template <LineRule rule>
PassResult pass_baseline(const char* bytes, std::size_t start, std::size_t end, bool eof,
                         char* out) {
    return BufferPass<rule, BaselineInstructions>(bytes, start, end, eof, out).run();
}

template <LineRule rule>
std::size_t find_stop_baseline(const char* bytes, std::size_t from, std::size_t end, bool marks) {
    return find_stop<rule, BaselineInstructions>(bytes, from, end, marks);
}

#if VOXA_X86
// The same, compiled for the instructions, with everything it calls inlined.
template <LineRule rule>
VOXA_TARGET(VOXA_SSSE3_COPIER)
__attribute__((flatten)) PassResult
    pass_ssse3(const char* bytes, std::size_t start, std::size_t end, bool eof, char* out) {
    return BufferPass<rule, Ssse3Instructions>(bytes, start, end, eof, out).run();
}

template <LineRule rule>
VOXA_TARGET(VOXA_AVX2_COPIER)
__attribute__((flatten)) PassResult
    pass_avx2(const char* bytes, std::size_t start, std::size_t end, bool eof, char* out) {
    return BufferPass<rule, Avx2Instructions>(bytes, start, end, eof, out).run();
}

template <LineRule rule>
VOXA_TARGET(VOXA_SSSE3_COPIER)
__attribute__((flatten)) std::size_t
    find_stop_ssse3(const char* bytes, std::size_t from, std::size_t end, bool marks) {
    return find_stop<rule, Ssse3Instructions>(bytes, from, end, marks);
}

template <LineRule rule>
VOXA_TARGET(VOXA_AVX2_COPIER)
__attribute__((flatten)) std::size_t
    find_stop_avx2(const char* bytes, std::size_t from, std::size_t end, bool marks) {
    return find_stop<rule, Avx2Instructions>(bytes, from, end, marks);
}
#endif

constexpr Implementation<CopierLoops> kAll[] = {
    {"baseline",
     {},
     {pass_baseline<LineRule::drop_comments_and_empty>,
      pass_baseline<LineRule::drop_digits_and_tabs>,
      find_stop_baseline<LineRule::drop_comments_and_empty>,
      find_stop_baseline<LineRule::drop_digits_and_tabs>}},
#if VOXA_X86
    {"ssse3",
     cpu_features_of_target(VOXA_SSSE3_COPIER),
     {pass_ssse3<LineRule::drop_comments_and_empty>, pass_ssse3<LineRule::drop_digits_and_tabs>,
      find_stop_ssse3<LineRule::drop_comments_and_empty>,
      find_stop_ssse3<LineRule::drop_digits_and_tabs>}},
    {"avx2",
     cpu_features_of_target(VOXA_AVX2_COPIER),
     {pass_avx2<LineRule::drop_comments_and_empty>, pass_avx2<LineRule::drop_digits_and_tabs>,
      find_stop_avx2<LineRule::drop_comments_and_empty>,
      find_stop_avx2<LineRule::drop_digits_and_tabs>}},
#endif
};

// The bytes, straight to the sink, in pieces no larger than a block.
void write_out(LineSink& out, const char* bytes, std::size_t size) {
    while (size > 0) {
        const std::size_t piece = size < kIoBlockSize ? size : kIoBlockSize;
        std::memcpy(out.reserve(piece), bytes, piece);
        out.advance(piece);
        bytes += piece;
        size -= piece;
    }
}

void write_line_ends(LineSink& out, std::uint64_t count) {
    while (count > 0) {
        const std::size_t piece =
            count < kIoBlockSize ? static_cast<std::size_t>(count) : kIoBlockSize;
        std::memset(out.reserve(piece), '\n', piece);
        out.advance(piece);
        count -= piece;
    }
}

// A line that was too long to hold, from its first byte on, and the run of CRs after it: what is
// known of it is kept here, never its bytes.
class LongLine {
  public:
    LongLine(LineRule rule, CopierLoops::StopFinder find_stop)
        : rule_(rule), find_stop_(find_stop) {}

    bool active() const { return state_ != State::none; }
    void begin() { state_ = State::starting; }

    // Goes on over [at, end) of `bytes`; returns where the next line starts once this one has
    // ended, else end.
    std::size_t go_on(const char* bytes, std::size_t at, std::size_t end, LineSink& out) {
        while (at < end) {
            switch (state_) {
                case State::none:
                    return at;
                case State::starting:
                    at = start(bytes[at], at, out);
                    break;
                case State::content:
                    at = content(bytes, at, end, out);
                    break;
                case State::cr_run:
                    at = cr_run(bytes, at, end, out);
                    break;
            }
        }
        return at;
    }

    // The file ended: a line without its line end counts, the CRs of a run each end a line.
    void finish(LineSink& out) {
        if (state_ == State::content && fate_ != Fate::dropped) {
            write_line_ends(out, 1);
        } else if (state_ == State::cr_run) {
            empty_lines(extra_crs_, out);
        }
        state_ = State::none;
    }

  private:
    enum class State { none, starting, content, cr_run };
    enum class Fate { dropped, kept, kept_unless_marked };

    std::size_t start(char first, std::size_t at, LineSink& out) {
        if (first == '\n' || first == '\r') {
            empty_lines(1, out);
            return line_end(first, at);
        }
        state_ = State::content;
        if (rule_ == LineRule::drop_comments_and_empty) {
            fate_ = first == '#' ? Fate::dropped : Fate::kept;
        } else if (first == '\t' || (first >= '0' && first <= '9')) {
            fate_ = Fate::dropped;
        } else {
            fate_ = Fate::kept_unless_marked;
            mark_ = out.mark();
        }
        return at;
    }

    std::size_t content(const char* bytes, std::size_t at, std::size_t end, LineSink& out) {
        const std::size_t stop = find_stop_(bytes, at, end, fate_ == Fate::kept_unless_marked);
        if (fate_ != Fate::dropped) {
            write_out(out, bytes + at, stop - at);
        }
        if (stop == end) {
            return end;
        }
        const char c = bytes[stop];
        if (c != '\n' && c != '\r') {
            // a digit or a tab: all of the line written so far goes
            out.rewind_to(mark_);
            fate_ = Fate::dropped;
            return stop + 1;
        }
        if (fate_ != Fate::dropped) {
            write_line_ends(out, 1);
        }
        return line_end(c, stop);
    }

    // The line has ended at the LF or CR at `at`.
    std::size_t line_end(char c, std::size_t at) {
        if (c == '\n') {
            state_ = State::none;
        } else {
            state_ = State::cr_run;
            extra_crs_ = 0;
        }
        return at + 1;
    }

    // CRs before an LF end one line; otherwise each ends one, those after the first empty ones.
    std::size_t cr_run(const char* bytes, std::size_t at, std::size_t end, LineSink& out) {
        while (at < end && bytes[at] == '\r') {
            ++extra_crs_;
            ++at;
        }
        if (at == end) {
            return end;
        }
        state_ = State::none;
        if (bytes[at] == '\n') {
            return at + 1;
        }
        empty_lines(extra_crs_, out);
        return at;
    }

    void empty_lines(std::uint64_t count, LineSink& out) const {
        if (rule_ == LineRule::drop_digits_and_tabs) {
            write_line_ends(out, count);
        }
    }

    const LineRule rule_;
    const CopierLoops::StopFinder find_stop_;
    State state_ = State::none;
    Fate fate_ = Fate::kept;
    std::uint64_t mark_ = 0;       // where the line's output began, for kept_unless_marked
    std::uint64_t extra_crs_ = 0;  // in a run of CRs, those after the one that ended the line
};

}  // namespace

const KernelTable<CopierLoops>& copier_kernels() {
    static const KernelTable<CopierLoops> table(kAll);
    return table;
}

LineCopier::LineCopier(std::size_t block_size)
    : LineCopier(block_size, copier_kernels().chosen()) {}

LineCopier::LineCopier(std::size_t block_size, const Implementation<CopierLoops>& kernels)
    : block_size_(block_size < STREAM_BUFFER_SIZE ? STREAM_BUFFER_SIZE : block_size),
      long_line_(block_size_ / 2),
      loops_(&kernels.functions),
      // the unfinished line, then a whole block read after it
      buffer_((long_line_ + kReadAlignment - 1) / kReadAlignment * kReadAlignment + block_size_ +
              kSlack) {}

bool LineCopier::copy(ByteSource& source, LineRule rule, LineSink& out) {
    const bool comments = rule == LineRule::drop_comments_and_empty;
    const CopierLoops::Pass pass = comments ? loops_->comments_and_empty : loops_->digits_and_tabs;
    LongLine long_line(rule, comments ? loops_->line_end : loops_->line_end_or_digit);
    std::size_t start = 0;
    std::size_t end = 0;
    for (;;) {
        // The unfinished line goes just before the read position; it is never longer than
        // long_line_, since a longer one streams.
        const std::size_t tail = end - start;
        const std::size_t head = (tail + kReadAlignment - 1) / kReadAlignment * kReadAlignment;
        std::memmove(buffer_.data() + head - tail, buffer_.data() + start, tail);
        start = head - tail;
        end = head;
        const long got = source.read(buffer_.data() + end, block_size_);
        if (got < 0) {
            return false;
        }
        const bool eof = got == 0;
        end += static_cast<std::size_t>(got);
        if (eof && end > start && buffer_[end - 1] == kEndOfFileMark) {
            --end;
        }
        // a Ctrl-Z at the end of what was read may be the file's last byte: it waits
        const std::size_t stream_end =
            !eof && end > start && buffer_[end - 1] == kEndOfFileMark ? end - 1 : end;
        std::size_t at = start;
        // Either a pass over the buffer takes the lines, or, once one is longer than long_line_,
        // the long line streams until its end, and a pass takes over again from there.
        for (;;) {
            if (long_line.active()) {
                at = long_line.go_on(buffer_.data(), at, stream_end, out);
                if (long_line.active()) {
                    break;
                }
            }
            char* room = out.reserve(end - at + 1 + kSlack);
            const PassResult done = pass(buffer_.data(), at, end, eof, room);
            out.advance(done.written);
            at = done.unfinished;
            if (eof || end - at <= long_line_) {
                break;
            }
            long_line.begin();
        }
        if (eof) {
            long_line.finish(out);
            return true;
        }
        start = at;
    }
}

}  // namespace voxa
