#include "dictool/line_copier.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cpufeatures/cpu_features.h"

#if VOXA_X86
#include <immintrin.h>
#endif

namespace voxa {
namespace {

constexpr char kEndOfFileMark = 0x1A;

// Lines are looked for in chunks of 64 bytes, one bit per byte in each mask.
constexpr std::size_t kChunk = 64;
// Reads land on a page boundary, the unfinished line just before it: the kernel copies into
// aligned memory much faster.
constexpr std::size_t kReadAlignment = 4096;
// Copies go in pieces of up to 64 bytes, which may read and write this far past their end.
constexpr std::size_t kSlack = 64;

enum class FilterKind { comment_or_empty, digit_or_tab, other };

struct ChunkMasks {
    std::uint64_t lf;
    std::uint64_t cr;
    std::uint64_t marks;  // '#' for the comment filter, digits and tabs for the other one
};

template <FilterKind kind>
bool is_mark(char c) {
    if constexpr (kind == FilterKind::comment_or_empty) {
        return c == '#';
    } else {
        return c == '\t' || (c >= '0' && c <= '9');
    }
}

template <FilterKind kind>
ChunkMasks scan_bytes(const char* p, std::size_t n) {
    ChunkMasks m{0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        m.lf |= p[i] == '\n' ? bit : 0;
        m.cr |= p[i] == '\r' ? bit : 0;
        if constexpr (kind != FilterKind::other) {
            m.marks |= is_mark<kind>(p[i]) ? bit : 0;
        }
    }
    return m;
}

#if defined(__SSE2__)
template <FilterKind kind>
ChunkMasks scan_chunk(const char* p) {
    ChunkMasks m{0, 0, 0};
    for (int q = 0; q < 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
        const auto lf =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
        const auto cr =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
        m.lf |= std::uint64_t{lf} << (16 * q);
        m.cr |= std::uint64_t{cr} << (16 * q);
        __m128i marks;
        if constexpr (kind == FilterKind::comment_or_empty) {
            marks = _mm_cmpeq_epi8(v, _mm_set1_epi8('#'));
        } else {
            // c - '0' is at most 9, unsigned, for the digits only
            const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
            marks = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d),
                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
        }
        m.marks |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(marks))} << (16 * q);
    }
    return m;
}
#else
template <FilterKind kind>
ChunkMasks scan_chunk(const char* p) {
    return scan_bytes<kind>(p, kChunk);
}
#endif

using Isa = CopierIsa;

#if VOXA_X86
#define VOXA_X86_LINES 1
// What each build of the copier is compiled for; the same lists decide where it runs.
#define VOXA_SSSE3_COPIER "ssse3"
#define VOXA_AVX2_COPIER "avx2,bmi,bmi2,lzcnt,popcnt"
#define VOXA_AVX2_LINES VOXA_TARGET(VOXA_AVX2_COPIER)

template <FilterKind kind>
VOXA_AVX2_LINES inline ChunkMasks scan_chunk_avx2(const char* p) {
    ChunkMasks m{0, 0, 0};
    for (int half = 0; half < 2; ++half) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
        const auto lf = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))));
        const auto cr = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r'))));
        m.lf |= std::uint64_t{lf} << (32 * half);
        m.cr |= std::uint64_t{cr} << (32 * half);
        __m256i marks;
        if constexpr (kind == FilterKind::comment_or_empty) {
            marks = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('#'));
        } else {
            const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
            marks = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d),
                                    _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t')));
        }
        m.marks |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(marks))}
                   << (32 * half);
    }
    return m;
}
#else
#define VOXA_X86_LINES 0
#endif

template <FilterKind kind, Isa isa>
inline ChunkMasks scan_full_chunk(const char* p) {
#if VOXA_X86_LINES
    if constexpr (isa == Isa::avx2) {
        return scan_chunk_avx2<kind>(p);
    }
#endif
    return scan_chunk<kind>(p);
}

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

// Without the popcnt instruction, which x86-64 does not promise.
inline unsigned count_bits(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

template <Isa isa>
inline unsigned count_ones(std::uint64_t x) {
    if constexpr (isa == Isa::avx2) {
        return static_cast<unsigned>(__builtin_popcountll(x));
    }
    return count_bits(x);
}

// ---- Keeping the bytes of a chunk whose bit is set in `keep`, packed; returns their number.
// Up to 64 bytes past them may be overwritten.

std::size_t compact_plain(const char* in, std::uint64_t keep, char* out) {
    std::size_t w = 0;
    std::size_t from = 0;
    for (std::uint64_t gone = ~keep; gone != 0; gone &= gone - 1) {
        const auto at = static_cast<std::size_t>(std::countr_zero(gone));
        copy_bytes(in + from, at - from, out + w);
        w += at - from;
        from = at + 1;
    }
    copy_bytes(in + from, kChunk - from, out + w);
    return w + kChunk - from;
}

#if VOXA_X86_LINES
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

VOXA_TARGET(VOXA_SSSE3_COPIER)
inline std::size_t compact_ssse3(const char* in, std::uint64_t keep, char* out) {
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

std::vector<Isa> detect_isas() {
    std::vector<Isa> isas{Isa::baseline};
    if (cpu_features().includes(cpu_features_of_target(VOXA_SSSE3_COPIER))) {
        isas.push_back(Isa::ssse3);
    }
    if (cpu_features().includes(cpu_features_of_target(VOXA_AVX2_COPIER))) {
        isas.push_back(Isa::avx2);
    }
    return isas;
}
#endif

template <Isa isa>
inline std::size_t compact(const char* in, std::uint64_t keep, char* out) {
#if VOXA_X86_LINES
    if constexpr (isa != Isa::baseline) {
        return compact_ssse3(in, keep, out);
    }
#endif
    return compact_plain(in, keep, out);
}

// The lines of one buffer. [start, end) holds what is not handled yet; `out` has room for all of
// it plus one LF and kSlack. Writes the kept lines to out, sets `written`, and returns where the
// first line not finished yet starts: end when the file is at its end.
//
// Most chunks hold only bare LFs and CR LF pairs; for the tools' filters such a chunk goes out
// in one piece: the lines to drop are found from the masks, their bytes and the CRs are taken
// out by one packing of the chunk. The bytes of a line that goes on past the chunk are out
// already; should the line turn out to be dropped they are taken back. Any other chunk, the
// short one at the end and every chunk for another filter go the careful way, line end by line
// end, writing each line whole when its end is known.
template <FilterKind kind, Isa isa>
std::size_t copy_buffer(const char* buf, std::size_t start, std::size_t end, bool eof,
                        LineFilter drop_line, bool keep_empty, char* out, std::size_t& written) {
    std::size_t line = start;  // first byte of the current line
    std::size_t pos = start;   // first byte of the chunk being looked at
    std::size_t w = 0;         // bytes written
    // Chunk by chunk, the current line's bytes go out from line_out() on, unless it is dropped:
    // after the kept bytes up to bit `last` of the chunk written from chunk_out on.
    bool by_chunk = false;
    std::size_t chunk_out = 0;
    std::uint64_t chunk_keep = 0;
    unsigned last = 63;
    auto line_out = [&] {
        return chunk_out + count_ones<isa>(chunk_keep & ((std::uint64_t{2} << last) - 1));
    };
    // Chunk by chunk: the current line is dropped. The careful way, for the digit filter: it
    // has a digit or a tab before pos.
    bool dropping = false;
    ChunkMasks m{0, 0, 0};

    // The careful way: the current line ends at content_end, the next one starts at next.
    auto end_line = [&](std::size_t content_end, std::size_t next) {
        bool drop;
        if constexpr (kind == FilterKind::comment_or_empty) {
            drop = content_end == line || buf[line] == '#';
        } else if constexpr (kind == FilterKind::digit_or_tab) {
            // the line may end before the chunk, at a CR paired with an LF at its start
            const std::size_t from = line > pos ? line - pos : 0;
            const std::size_t to = content_end > pos ? content_end - pos : 0;
            const std::uint64_t span =
                ((std::uint64_t{1} << to) - 1) & ~((std::uint64_t{1} << from) - 1);
            drop = dropping || (m.marks & span) != 0;
        } else {
            drop = drop_line(std::string_view(buf + line, content_end - line));
        }
        if (!drop) {
            w += copy_line(buf + line, content_end - line, out + w);
        }
        line = next;
        dropping = false;
    };

    while (pos < end) {
        const std::size_t length = end - pos < kChunk ? end - pos : kChunk;
        if (kind != FilterKind::other && length == kChunk) {
            m = scan_full_chunk<kind, isa>(buf + pos);
            const std::uint64_t unpaired = m.cr & ~(m.lf >> 1);
            const bool plain =
                (unpaired << 1) == 0 &&
                ((unpaired >> 63) == 0 || (pos + kChunk < end && buf[pos + kChunk] == '\n'));
            if (plain) {
                if (!by_chunk) {
                    // take over the line the careful way has left unfinished
                    by_chunk = true;
                    chunk_out = w;
                    chunk_keep = 0;
                    if (kind == FilterKind::comment_or_empty) {
                        dropping = line < pos && buf[line] == '#';
                    }
                    if (!dropping) {
                        // no line end in there, so no CR either
                        copy_bytes(buf + line, pos - line, out + w);
                        w += pos - line;
                    }
                }
                const std::uint64_t lf = m.lf;
                const std::uint64_t starts = (lf << 1) | (line == pos ? 1 : 0);
                // a bit at the start of each dropped line; its run of non-LF bytes and its LF go
                std::uint64_t seeds = dropping ? 1 : 0;
                if constexpr (kind == FilterKind::comment_or_empty) {
                    // a '#' first, or nothing before the line end
                    seeds |= starts & (m.marks | lf | m.cr);
                } else {
                    for (std::uint64_t marks = m.marks; marks != 0;) {
                        const auto at = static_cast<unsigned>(std::countr_zero(marks));
                        const std::uint64_t up_to = (std::uint64_t{2} << at) - 1;
                        const std::uint64_t own_start = starts & up_to;
                        if (own_start != 0) {
                            seeds |= std::uint64_t{1} << (63 - std::countl_zero(own_start));
                        } else {
                            if (!dropping) {
                                w = line_out();  // the line began in an earlier chunk: take it back
                            }
                            seeds |= 1;
                        }
                        // on to the marks of the next line
                        const std::uint64_t line_end = lf & ~up_to;
                        marks =
                            line_end == 0
                                ? 0
                                : marks & ~((std::uint64_t{2} << std::countr_zero(line_end)) - 1);
                    }
                }
                // A seed added to the non-LF bits runs along its line as a carry and stops at
                // the LF: the bits that change are the dropped line's bytes and its LF.
                std::uint64_t carried;
                dropping = __builtin_add_overflow(~lf, seeds, &carried);
                const std::uint64_t keep = ~((~lf ^ carried) | m.cr);
                if (lf != 0) {
                    line = pos + 64 - static_cast<std::size_t>(std::countl_zero(lf));
                    chunk_out = w;
                    chunk_keep = keep;
                    last = static_cast<unsigned>(line - pos - 1);
                }
                if (keep == ~std::uint64_t{0}) {
                    std::memcpy(out + w, buf + pos, kChunk);
                    w += kChunk;
                } else {
                    w += compact<isa>(buf + pos, keep, out + w);
                }
                pos += kChunk;
                continue;
            }
        }
        if (by_chunk) {
            // the careful way writes the current line whole
            by_chunk = false;
            w = line_out();
        }
        m = length == kChunk ? scan_chunk<kind>(buf + pos) : scan_bytes<kind>(buf + pos, length);
        const std::uint64_t unseen =
            line > pos ? ~std::uint64_t{0} << (line - pos) : ~std::uint64_t{0};
        bool waiting = false;  // for what follows CRs at the end of the buffer
        for (std::uint64_t ends = (m.lf | m.cr) & unseen; ends != 0;) {
            const std::size_t at = pos + static_cast<std::size_t>(std::countr_zero(ends));
            if (buf[at] == '\n') {
                // a CR just before is the last byte of the chunk before, paired with this LF
                const bool cr = at > line && buf[at - 1] == '\r';
                end_line(at - cr, at + 1);
            } else {
                std::size_t crs_end = at + 1;
                while (crs_end < end && buf[crs_end] == '\r') {
                    ++crs_end;
                }
                if (crs_end == end && !eof) {
                    waiting = true;  // whether an LF follows the CRs is still unknown
                    break;
                }
                if (crs_end < end && buf[crs_end] == '\n') {
                    end_line(at, crs_end + 1);
                } else {
                    // every CR of the run ends a line; those after the first end empty ones
                    end_line(at, at + 1);
                    if (keep_empty) {
                        std::memset(out + w, '\n', crs_end - line);
                        w += crs_end - line;
                    }
                    line = crs_end;
                }
            }
            if (line >= pos + kChunk) {
                break;
            }
            ends &= ~std::uint64_t{0} << (line - pos);
        }
        if (waiting) {
            break;
        }
        if (line >= pos + kChunk) {
            pos = line;
            continue;
        }
        if constexpr (kind == FilterKind::digit_or_tab) {
            const std::size_t from = line > pos ? line - pos : 0;
            dropping = dropping || (m.marks >> from) != 0;
        }
        pos += length;
    }
    if (by_chunk) {
        w = line_out();
    }
    if (eof && line < end) {
        // the last line, without a line end
        if (!drop_line(std::string_view(buf + line, end - line))) {
            w += copy_line(buf + line, end - line, out + w);
        }
        line = end;
    }
    written = w;
    return line;
}

using BufferCopier = std::size_t (*)(const char* buf, std::size_t start, std::size_t end, bool eof,
                                     LineFilter drop_line, bool keep_empty, char* out,
                                     std::size_t& written);

#if VOXA_X86_LINES
// The same, built for the instructions, with everything it calls built in.
template <FilterKind kind>
VOXA_TARGET(VOXA_SSSE3_COPIER)
__attribute__((flatten)) std::size_t
    copy_buffer_ssse3(const char* buf, std::size_t start, std::size_t end, bool eof,
                      LineFilter drop_line, bool keep_empty, char* out, std::size_t& written) {
    return copy_buffer<kind, Isa::ssse3>(buf, start, end, eof, drop_line, keep_empty, out, written);
}

template <FilterKind kind>
VOXA_AVX2_LINES __attribute__((flatten)) std::size_t copy_buffer_avx2(
    const char* buf, std::size_t start, std::size_t end, bool eof, LineFilter drop_line,
    bool keep_empty, char* out, std::size_t& written) {
    return copy_buffer<kind, Isa::avx2>(buf, start, end, eof, drop_line, keep_empty, out, written);
}
#endif

template <FilterKind kind>
BufferCopier buffer_copier(Isa isa) {
#if VOXA_X86_LINES
    if (isa == Isa::avx2) {
        return copy_buffer_avx2<kind>;
    }
    if (isa == Isa::ssse3) {
        return copy_buffer_ssse3<kind>;
    }
#else
    (void)isa;
#endif
    return copy_buffer<kind, Isa::baseline>;
}

template <FilterKind kind>
bool copy_lines(BlockBuffer& buffer, std::size_t block_size, Isa isa, ByteSource& source,
                LineFilter drop_line, LineSink& out) {
    const bool keep_empty = !drop_line(std::string_view());
    const BufferCopier copy_buffer = buffer_copier<kind>(isa);
    std::size_t start = 0;
    std::size_t end = 0;
    for (;;) {
        // The unfinished line goes just before the read position; reads grow with a long line,
        // so that it is scanned again only a few times.
        const std::size_t tail = end - start;
        const std::size_t head = (tail + kReadAlignment - 1) / kReadAlignment * kReadAlignment;
        const std::size_t want = head > block_size ? head : block_size;
        if (buffer.size() < head + want + kSlack) {
            buffer.resize(head + want + kSlack);
        }
        std::memmove(buffer.data() + head - tail, buffer.data() + start, tail);
        start = head - tail;
        end = head;
        const long got = source.read(buffer.data() + end, want);
        if (got < 0) {
            return false;
        }
        const bool eof = got == 0;
        end += static_cast<std::size_t>(got);
        if (eof && end > start && buffer[end - 1] == kEndOfFileMark) {
            --end;
        }
        std::size_t written = 0;
        char* room = out.reserve(end - start + 1 + kSlack);
        start = copy_buffer(buffer.data(), start, end, eof, drop_line, keep_empty, room, written);
        out.advance(written);
        if (eof) {
            return true;
        }
    }
}

}  // namespace

std::vector<CopierIsa> runnable_copier_isas() {
#if VOXA_X86_LINES
    static const std::vector<Isa> isas = detect_isas();
    return isas;
#else
    return {Isa::baseline};
#endif
}

LineCopier::LineCopier(std::size_t block_size)
    : LineCopier(block_size, runnable_copier_isas().back()) {}

LineCopier::LineCopier(std::size_t block_size, CopierIsa isa)
    : block_size_(block_size < STREAM_BUFFER_SIZE ? STREAM_BUFFER_SIZE : block_size),
      isa_(isa),
      buffer_(block_size_ + kReadAlignment + kSlack) {}

bool LineCopier::copy(ByteSource& source, LineFilter drop_line, LineSink& out) {
    if (drop_line == &line_is_comment_or_empty) {
        return copy_lines<FilterKind::comment_or_empty>(buffer_, block_size_, isa_, source,
                                                        drop_line, out);
    }
    if (drop_line == &line_has_digit_or_tab) {
        return copy_lines<FilterKind::digit_or_tab>(buffer_, block_size_, isa_, source, drop_line,
                                                    out);
    }
    return copy_lines<FilterKind::other>(buffer_, block_size_, isa_, source, drop_line, out);
}

}  // namespace voxa
