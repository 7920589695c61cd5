#include "codepage/kernels.h"

#include <cstdint>
#include <cstring>
#include <span>

#include "codepage/tables.h"

#if VOXA_X86
#include <immintrin.h>
#endif

namespace voxa {

std::size_t dos_to_unix_reference(const unsigned char* in, std::size_t n, unsigned char* out) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char byte = in[i];
        // no branch: a CR is stored too, then overwritten by the next byte
        out[written] = ibm_to_latin(byte);
        written += byte != '\r';
    }
    return written;
}

std::size_t unix_to_dos_reference(const unsigned char* in, std::size_t n, unsigned char* out) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char byte = in[i];
        // no branch: the CR is always stored and kept only before a LF
        out[written] = '\r';
        written += byte == '\n';
        out[written++] = latin_to_ibm(byte);
    }
    return written;
}

namespace {

#if VOXA_X86

// What each vector implementation is compiled for; the same lists decide where it runs.
#define VOXA_SSE2_KERNELS "sse2"
#define VOXA_AVX2_KERNELS "avx2,bmi,popcnt"

// The vector kernels convert in one pass, SSE2's lat2dos apart (see there): each vector is
// mapped in registers, and the first CR (LF) in it is dropped (inserted) without a branch, by one
// blend with the vector shifted by one byte; line ends are rare, so any further ones take a loop.
// What a store leaves past the end of its vector's output is overwritten by the next vector's
// store. The last bytes go to the reference kernel, so no load or store ever leaves the buffers.

constexpr unsigned char kCr = '\r';
constexpr unsigned char kLf = '\n';

// A table in the form the vector lookup wants. For a byte b >= 0x80 and k = (b - 0x80) / 16,
// rows[0] ^ ... ^ rows[k] at (b & 15) is table[b]: a byte shuffle returns 0 where the index has
// its top bit set, so index b - 0x80 - 16 * j reaches rows[j] only for j <= k. Each row is
// repeated in both 16-byte lanes. Below 0x80 the table must be the identity but for at most two
// bytes, fix_at[i] to fix_to[i].
//
// French text draws its upper-half bytes from two rows only, where the small accented letters
// are: 0x80 to 0x9F in code page 437, 0xE0 to 0xFF in ISO 8859-1. A vector with no other
// upper-half byte needs two shuffles, of hot[0] at b - hot_base and of hot[1] at b - hot_base -
// 16, in the same way.
struct VectorTable {
    alignas(32) unsigned char rows[8][32];
    alignas(32) unsigned char hot[2][32];
    unsigned char hot_base;
    unsigned char fix_at[2];
    unsigned char fix_to[2];
    bool usable;
};

VectorTable make_vector_table(const ByteTable& table, unsigned char hot_base) {
    VectorTable v{};
    for (int k = 0; k < 8; ++k) {
        for (int lo = 0; lo < 16; ++lo) {
            unsigned char value = table[0x80 + 16 * k + lo];
            if (k > 0) {
                value ^= table[0x80 + 16 * (k - 1) + lo];
            }
            v.rows[k][lo] = v.rows[k][lo + 16] = value;
        }
    }
    v.hot_base = hot_base;
    for (int lo = 0; lo < 16; ++lo) {
        v.hot[0][lo] = v.hot[0][lo + 16] = table[hot_base + lo];
        v.hot[1][lo] = v.hot[1][lo + 16] = table[hot_base + 16 + lo] ^ table[hot_base + lo];
    }
    // unused fixes map 0 to itself
    v.fix_at[0] = v.fix_at[1] = 0;
    v.fix_to[0] = v.fix_to[1] = table[0];
    v.usable = true;
    int fixes = 0;
    for (int b = 0; b < 0x80; ++b) {
        if (table[b] != b) {
            if (fixes == 2) {
                v.usable = false;
                break;
            }
            v.fix_at[fixes] = static_cast<unsigned char>(b);
            v.fix_to[fixes] = table[b];
            ++fixes;
        }
    }
    return v;
}

// One table of each direction, with its vector form.
struct Mapping {
    const ByteTable& table;
    const VectorTable& vectors;
};

Mapping ibm_to_latin_mapping() {
    static const VectorTable vectors = make_vector_table(IBM_TO_LATIN_TABLE, 0x80);
    return {IBM_TO_LATIN_TABLE, vectors};
}

Mapping latin_to_ibm_mapping() {
    static const VectorTable vectors = make_vector_table(LATIN_TO_IBM_TABLE, 0xE0);
    return {LATIN_TO_IBM_TABLE, vectors};
}

// The position of the lowest set bit of a vector's mask, or the vector width when none is set.
inline unsigned first_bit(std::uint32_t mask, unsigned width) {
    return static_cast<unsigned>(__builtin_ctzll(mask | (std::uint64_t{1} << width)));
}

// Sliding masks: the 16 or 32 bytes at kSlide + 33 - p are 0xFF from byte p on, those at
// kSlide + 32 - p from byte p + 1 on (p from 0 to 32; p = width gives no 0xFF byte).
alignas(64) constexpr unsigned char kSlide[66] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Without the popcnt instruction, which SSE2 machines may lack.
inline unsigned count_bits16(std::uint32_t x) {
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
}

// ---- SSE2: the baseline of x86-64. No byte shuffle: the lower half is mapped by the two fixes,
// the bytes of the upper half one by one.

#define VOXA_SSE2 VOXA_TARGET(VOXA_SSE2_KERNELS)

struct Sse2Fixes {
    __m128i at0, at1, to0, to1;
};

VOXA_SSE2 inline Sse2Fixes sse2_fixes(const VectorTable& t) {
    return {_mm_set1_epi8(static_cast<char>(t.fix_at[0])),
            _mm_set1_epi8(static_cast<char>(t.fix_at[1])),
            _mm_set1_epi8(static_cast<char>(t.fix_to[0])),
            _mm_set1_epi8(static_cast<char>(t.fix_to[1]))};
}

VOXA_SSE2 inline __m128i sse2_select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

VOXA_SSE2 inline __m128i sse2_map_lower(__m128i v, const Sse2Fixes& f) {
    const __m128i mapped = sse2_select(_mm_cmpeq_epi8(v, f.at0), f.to0, v);
    return sse2_select(_mm_cmpeq_epi8(v, f.at1), f.to1, mapped);
}

// c with its byte p dropped: the bytes after it move down by one (p = 16: c as it is).
VOXA_SSE2 inline __m128i sse2_drop_at(__m128i c, unsigned p) {
    const __m128i from_p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSlide + 33 - p));
    return sse2_select(from_p, _mm_srli_si128(c, 1), c);
}

VOXA_SSE2 std::size_t sse2_dos_to_unix(const unsigned char* in, std::size_t n, unsigned char* out) {
    const Mapping mapping = ibm_to_latin_mapping();
    const Sse2Fixes f = sse2_fixes(mapping.vectors);
    const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
    std::size_t w = 0;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const auto crs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
        __m128i c = sse2_drop_at(sse2_map_lower(v, f), first_bit(crs, 16));
        std::uint32_t rest = crs & (crs - 1);
        for (unsigned j = 1; rest != 0; ++j, rest &= rest - 1) {
            c = sse2_drop_at(c, static_cast<unsigned>(__builtin_ctz(rest)) - j);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), c);
        auto upper = static_cast<std::uint32_t>(_mm_movemask_epi8(v));
        if (upper != 0) {
            // the bytes from the register, which holds them already
            alignas(16) unsigned char raw[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(raw), v);
            for (; upper != 0; upper &= upper - 1) {
                const unsigned at = static_cast<unsigned>(__builtin_ctz(upper));
                out[w + at - count_bits16(crs & ((1u << at) - 1))] = mapping.table[raw[at]];
            }
        }
        w += 16 - count_bits16(crs);
    }
    return w + dos_to_unix_reference(in + i, n - i, out + w);
}

// lat2dos stays in two passes on SSE2, which measured faster than one here: over slices small
// enough to stay in the first-level cache, the first maps every byte into a scratch slice, the
// second copies it to the output and inserts the CRs.
constexpr std::size_t kSliceSize = 4096;
constexpr std::size_t kScratchPadding = 64;  // the overlapping loads read this far past a slice

VOXA_SSE2 inline void copy16(unsigned char* to, const unsigned char* from) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}

VOXA_SSE2 std::size_t sse2_unix_to_dos(const unsigned char* in, std::size_t n, unsigned char* out) {
    if (n < 64) {
        return unix_to_dos_reference(in, n, out);
    }
    const Mapping mapping = latin_to_ibm_mapping();
    const Sse2Fixes f = sse2_fixes(mapping.vectors);
    const __m128i lf = _mm_set1_epi8(static_cast<char>(kLf));
    alignas(16) unsigned char scratch[kSliceSize + kScratchPadding];
    const std::size_t vector_end = (n - 16) / 16 * 16;  // each vector i: i + 32 <= n
    std::size_t w = 0;
    for (std::size_t s = 0; s < vector_end; s += kSliceSize) {
        const std::size_t len = vector_end - s < kSliceSize ? vector_end - s : kSliceSize;
        for (std::size_t i = 0; i < len; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + s + i));
            _mm_store_si128(reinterpret_cast<__m128i*>(scratch + i), sse2_map_lower(v, f));
            // then the upper-half bytes, one by one
            for (auto upper = static_cast<unsigned>(_mm_movemask_epi8(v)); upper != 0;
                 upper &= upper - 1) {
                const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(upper));
                scratch[at] = mapping.table[in[s + at]];
            }
        }
        std::memset(scratch + len, 0, kScratchPadding);
        for (std::size_t i = 0; i < len; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + s + i));
            const auto lfs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(scratch + i)));
            // a CR before the first LF, and the bytes from the LF on move up by one
            unsigned p = first_bit(lfs, 16);
            out[w + p] = kCr;
            copy16(out + w + p + 1, scratch + i + p);
            std::uint32_t rest = lfs & (lfs - 1);
            for (unsigned j = 1; rest != 0; ++j, rest &= rest - 1) {
                p = first_bit(rest, 16);
                out[w + p + j] = kCr;
                copy16(out + w + p + j + 1, scratch + i + p);
            }
            w += 16 + count_bits16(lfs);
        }
    }
    return w + unix_to_dos_reference(in + vector_end, n - vector_end, out + w);
}

// ---- AVX2: 32 bytes at a time, and the upper half through eight byte shuffles.

#define VOXA_AVX2 VOXA_TARGET(VOXA_AVX2_KERNELS)

struct Avx2Map {
    __m256i rows[8];
    __m256i hot0, hot1, hot_base;
    __m256i at0, at1, to0, to1;
};

VOXA_AVX2 inline Avx2Map avx2_map_of(const VectorTable& t) {
    Avx2Map a;
    for (int k = 0; k < 8; ++k) {
        a.rows[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.rows[k]));
    }
    a.hot0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.hot[0]));
    a.hot1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.hot[1]));
    a.hot_base = _mm256_set1_epi8(static_cast<char>(t.hot_base));
    a.at0 = _mm256_set1_epi8(static_cast<char>(t.fix_at[0]));
    a.at1 = _mm256_set1_epi8(static_cast<char>(t.fix_at[1]));
    a.to0 = _mm256_set1_epi8(static_cast<char>(t.fix_to[0]));
    a.to1 = _mm256_set1_epi8(static_cast<char>(t.fix_to[1]));
    return a;
}

VOXA_AVX2 inline __m256i avx2_map(__m256i v, const Avx2Map& a) {
    const __m256i sixteen = _mm256_set1_epi8(16);
    // the upper half's two hot rows, or all eight when a byte of another row is there
    const __m256i hot_index = _mm256_sub_epi8(v, a.hot_base);
    const __m256i in_hot =
        _mm256_cmpeq_epi8(_mm256_min_epu8(hot_index, _mm256_set1_epi8(31)), hot_index);
    __m256i upper;
    if ((_mm256_movemask_epi8(_mm256_andnot_si256(in_hot, v))) == 0) {
        upper = _mm256_xor_si256(_mm256_shuffle_epi8(a.hot0, hot_index),
                                 _mm256_shuffle_epi8(a.hot1, _mm256_sub_epi8(hot_index, sixteen)));
    } else {
        __m256i index = _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(0x80)));
        upper = _mm256_shuffle_epi8(a.rows[0], index);
        for (int k = 1; k < 8; ++k) {
            index = _mm256_sub_epi8(index, sixteen);
            upper = _mm256_xor_si256(upper, _mm256_shuffle_epi8(a.rows[k], index));
        }
    }
    __m256i lower = _mm256_blendv_epi8(v, a.to0, _mm256_cmpeq_epi8(v, a.at0));
    lower = _mm256_blendv_epi8(lower, a.to1, _mm256_cmpeq_epi8(v, a.at1));
    // the top bit of each input byte picks its half
    return _mm256_blendv_epi8(lower, upper, v);
}

// c with its byte p dropped: the bytes after it move down by one (p = 32: c as it is).
VOXA_AVX2 inline __m256i avx2_drop_at(__m256i c, unsigned p) {
    const __m256i high = _mm256_permute2x128_si256(c, c, 0x81);  // [c.hi, 0]
    const __m256i down = _mm256_alignr_epi8(high, c, 1);         // down[j] = c[j + 1]
    const __m256i from_p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSlide + 33 - p));
    return _mm256_blendv_epi8(c, down, from_p);
}

VOXA_AVX2 std::size_t avx2_dos_to_unix(const unsigned char* in, std::size_t n, unsigned char* out) {
    const Avx2Map a = avx2_map_of(ibm_to_latin_mapping().vectors);
    const __m256i cr = _mm256_set1_epi8(static_cast<char>(kCr));
    std::size_t w = 0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const auto crs = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
        __m256i c = avx2_drop_at(avx2_map(v, a), first_bit(crs, 32));
        std::uint32_t rest = crs & (crs - 1);
        for (unsigned j = 1; rest != 0; ++j, rest &= rest - 1) {
            c = avx2_drop_at(c, static_cast<unsigned>(__builtin_ctz(rest)) - j);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w), c);
        w += 32 - static_cast<unsigned>(__builtin_popcount(crs));
    }
    return w + dos_to_unix_reference(in + i, n - i, out + w);
}

VOXA_AVX2 std::size_t avx2_unix_to_dos(const unsigned char* in, std::size_t n, unsigned char* out) {
    const Avx2Map a = avx2_map_of(latin_to_ibm_mapping().vectors);
    const __m256i lf = _mm256_set1_epi8(static_cast<char>(kLf));
    const __m256i lf_to_cr = _mm256_set1_epi8(static_cast<char>(kLf ^ kCr));
    std::size_t w = 0;
    std::size_t i = 0;
    // the loads of a further LF's tail stay below i + 64
    for (; i + 64 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i is_lf = _mm256_cmpeq_epi8(v, lf);
        const auto lfs = static_cast<std::uint32_t>(_mm256_movemask_epi8(is_lf));
        const __m256i m = avx2_map(v, a);
        // a CR at the first LF, the bytes from the LF on one up: the 33rd byte comes from the
        // store of m one byte up
        const unsigned p = first_bit(lfs, 32);
        const __m256i low = _mm256_permute2x128_si256(m, m, 0x08);  // [0, m.lo]
        const __m256i up = _mm256_alignr_epi8(m, low, 15);          // up[j] = m[j - 1]
        const __m256i with_cr = _mm256_xor_si256(m, _mm256_and_si256(is_lf, lf_to_cr));
        const __m256i after_p =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSlide + 32 - p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w + 1), m);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w),
                            _mm256_blendv_epi8(with_cr, up, after_p));
        // each further LF: its CR, and the bytes from it on mapped again from the input
        std::uint32_t rest = lfs & (lfs - 1);
        for (unsigned j = 1; rest != 0; ++j, rest &= rest - 1) {
            const unsigned q = static_cast<unsigned>(__builtin_ctz(rest));
            out[w + q + j] = kCr;
            const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + q));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w + q + j + 1), avx2_map(tail, a));
        }
        w += 32 + static_cast<unsigned>(__builtin_popcount(lfs));
    }
    return w + unix_to_dos_reference(in + i, n - i, out + w);
}

const Implementation<ConversionKernels> kAll[] = {
    {"reference", {}, {dos_to_unix_reference, unix_to_dos_reference}},
    {"sse2", cpu_features_of_target(VOXA_SSE2_KERNELS), {sse2_dos_to_unix, sse2_unix_to_dos}},
    {"avx2", cpu_features_of_target(VOXA_AVX2_KERNELS), {avx2_dos_to_unix, avx2_unix_to_dos}},
};

// The vector kernels take the tables apart; they work for tables that change at most two bytes
// below 0x80, as both do.
std::span<const Implementation<ConversionKernels>> all_kernels() {
    if (!ibm_to_latin_mapping().vectors.usable || !latin_to_ibm_mapping().vectors.usable) {
        return std::span(kAll).first(1);
    }
    return kAll;
}

#else

const Implementation<ConversionKernels> kAll[] = {
    {"reference", {}, {dos_to_unix_reference, unix_to_dos_reference}},
};

std::span<const Implementation<ConversionKernels>> all_kernels() {
    return kAll;
}

#endif

}  // namespace

const KernelTable<ConversionKernels>& conversion_kernels() {
    static const KernelTable<ConversionKernels> table(all_kernels());
    return table;
}

}  // namespace voxa
