#include "codepage/kernels.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "codepage/convert.h"
#include "codepage/tables.h"
#include "cpufeatures/cpu_features.h"

#if VOXA_X86
#include <immintrin.h>
#define VOXA_X86_KERNELS 1
#else
#define VOXA_X86_KERNELS 0
#endif

namespace voxa {
namespace {

const KernelSet kReference = {"reference", convert_ibm_to_latin, convert_latin_to_ibm};

#if VOXA_X86_KERNELS

// Both vector kernels work in two passes over slices of the input small enough to stay in the
// first-level cache: the first maps every byte into a scratch slice, the second copies the
// scratch slice to the output and drops (or inserts) the CRs. Line ends are rare, so the second
// pass handles the first one of each vector without a branch, by one more overlapping store;
// what an overlapping store leaves past the end of its vector's output is overwritten by the next
// vector's store. The last bytes go to the reference kernel, so no load or store ever leaves the
// buffers.
constexpr std::size_t kSliceSize = 4096;
constexpr std::size_t kScratchPadding = 64;  // the overlapping loads read this far past a slice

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

const VectorTable& ibm_to_latin_vector_table() {
    static const VectorTable table = make_vector_table(IBM_TO_LATIN, 0x80);
    return table;
}

const VectorTable& latin_to_ibm_vector_table() {
    static const VectorTable table = make_vector_table(LATIN_TO_IBM, 0xE0);
    return table;
}

// The position of the lowest set bit of a vector's mask, or the vector width when none is set.
inline unsigned first_bit(std::uint32_t mask, unsigned width) {
    return static_cast<unsigned>(__builtin_ctzll(mask | (std::uint64_t{1} << width)));
}

// Without the popcnt instruction, which SSE2 machines may lack.
inline unsigned count_bits16(std::uint32_t x) {
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
}

// ---- SSE2: the baseline of x86-64. No byte shuffle: the lower half is mapped by the two fixes,
// the bytes of the upper half one by one.

#define VOXA_SSE2_KERNELS "sse2"
#define VOXA_SSE2 VOXA_TARGET(VOXA_SSE2_KERNELS)

VOXA_SSE2 inline __m128i sse2_select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

VOXA_SSE2 void sse2_map_slice(const unsigned char* in, std::size_t len, const ByteTable& table,
                              const VectorTable& t, unsigned char* scratch) {
    const __m128i at0 = _mm_set1_epi8(static_cast<char>(t.fix_at[0]));
    const __m128i at1 = _mm_set1_epi8(static_cast<char>(t.fix_at[1]));
    const __m128i to0 = _mm_set1_epi8(static_cast<char>(t.fix_to[0]));
    const __m128i to1 = _mm_set1_epi8(static_cast<char>(t.fix_to[1]));
    for (std::size_t i = 0; i < len; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i mapped = sse2_select(_mm_cmpeq_epi8(v, at0), to0, v);
        mapped = sse2_select(_mm_cmpeq_epi8(v, at1), to1, mapped);
        _mm_store_si128(reinterpret_cast<__m128i*>(scratch + i), mapped);
        // then the upper-half bytes, one by one
        for (auto upper = static_cast<unsigned>(_mm_movemask_epi8(v)); upper != 0;
             upper &= upper - 1) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(upper));
            scratch[at] = table[in[at]];
        }
    }
}

VOXA_SSE2 std::size_t sse2_ibm_to_latin(const unsigned char* in, std::size_t n,
                                        unsigned char* out) {
    if (n < 64) {
        return convert_ibm_to_latin(in, n, out);
    }
    const VectorTable& t = ibm_to_latin_vector_table();
    const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
    alignas(16) unsigned char scratch[kSliceSize + kScratchPadding];
    const std::size_t vector_end = (n - 16) / 16 * 16;  // every vector i has i + 32 <= n
    std::size_t w = 0;
    for (std::size_t s = 0; s < vector_end; s += kSliceSize) {
        const std::size_t len = vector_end - s < kSliceSize ? vector_end - s : kSliceSize;
        sse2_map_slice(in + s, len, IBM_TO_LATIN, t, scratch);
        std::memset(scratch + len, 0, kScratchPadding);
        for (std::size_t i = 0; i < len; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + s + i));
            const auto crs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(scratch + i)));
            // the bytes after the first CR move down by one
            unsigned p = first_bit(crs, 16);
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out + w + p),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + i + p + 1)));
            std::uint32_t rest = crs & (crs - 1);
            for (unsigned j = 1; rest != 0; ++j, rest &= rest - 1) {
                p = first_bit(rest, 16);
                _mm_storeu_si128(
                    reinterpret_cast<__m128i*>(out + w + p - j),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + i + p + 1)));
            }
            w += 16 - count_bits16(crs);
        }
    }
    return w + convert_ibm_to_latin(in + vector_end, n - vector_end, out + w);
}

VOXA_SSE2 std::size_t sse2_latin_to_ibm(const unsigned char* in, std::size_t n,
                                        unsigned char* out) {
    if (n < 64) {
        return convert_latin_to_ibm(in, n, out);
    }
    const VectorTable& t = latin_to_ibm_vector_table();
    const __m128i lf = _mm_set1_epi8(static_cast<char>(kLf));
    alignas(16) unsigned char scratch[kSliceSize + kScratchPadding];
    const std::size_t vector_end = (n - 16) / 16 * 16;
    std::size_t w = 0;
    for (std::size_t s = 0; s < vector_end; s += kSliceSize) {
        const std::size_t len = vector_end - s < kSliceSize ? vector_end - s : kSliceSize;
        sse2_map_slice(in + s, len, LATIN_TO_IBM, t, scratch);
        std::memset(scratch + len, 0, kScratchPadding);
        for (std::size_t i = 0; i < len; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + s + i));
            const auto lfs = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(scratch + i)));
            // a CR before the first LF, and the bytes from the LF on move up by one
            unsigned p = first_bit(lfs, 16);
            out[w + p] = kCr;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w + p + 1),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + i + p)));
            std::uint32_t rest = lfs & (lfs - 1);
            for (unsigned j = 1; rest != 0; ++j, rest &= rest - 1) {
                p = first_bit(rest, 16);
                out[w + p + j] = kCr;
                _mm_storeu_si128(
                    reinterpret_cast<__m128i*>(out + w + p + j + 1),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + i + p)));
            }
            w += 16 + count_bits16(lfs);
        }
    }
    return w + convert_latin_to_ibm(in + vector_end, n - vector_end, out + w);
}

// ---- AVX2: 32 bytes at a time, and the upper half through eight byte shuffles.

#define VOXA_AVX2_KERNELS "avx2,bmi,popcnt"
#define VOXA_AVX2 VOXA_TARGET(VOXA_AVX2_KERNELS)

struct Avx2Table {
    __m256i rows[8];
    __m256i hot0, hot1, hot_base;
    __m256i at0, at1, to0, to1;
};

VOXA_AVX2 inline Avx2Table avx2_table(const VectorTable& t) {
    Avx2Table a;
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

VOXA_AVX2 inline __m256i avx2_map(__m256i v, const Avx2Table& a) {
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

VOXA_AVX2 void avx2_map_slice(const unsigned char* in, std::size_t len, const Avx2Table& a,
                              unsigned char* scratch) {
    for (std::size_t i = 0; i < len; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        _mm256_store_si256(reinterpret_cast<__m256i*>(scratch + i), avx2_map(v, a));
    }
}

VOXA_AVX2 std::size_t avx2_ibm_to_latin(const unsigned char* in, std::size_t n,
                                        unsigned char* out) {
    if (n < 64) {
        return convert_ibm_to_latin(in, n, out);
    }
    const Avx2Table a = avx2_table(ibm_to_latin_vector_table());
    const __m256i cr = _mm256_set1_epi8(static_cast<char>(kCr));
    alignas(32) unsigned char scratch[kSliceSize + kScratchPadding];
    const std::size_t vector_end = (n - 32) / 32 * 32;  // every vector i has i + 64 <= n
    std::size_t w = 0;
    for (std::size_t s = 0; s < vector_end; s += kSliceSize) {
        const std::size_t len = vector_end - s < kSliceSize ? vector_end - s : kSliceSize;
        avx2_map_slice(in + s, len, a, scratch);
        std::memset(scratch + len, 0, kScratchPadding);
        for (std::size_t i = 0; i < len; i += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + s + i));
            const auto crs =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w),
                                _mm256_load_si256(reinterpret_cast<const __m256i*>(scratch + i)));
            unsigned p = first_bit(crs, 32);
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(out + w + p),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scratch + i + p + 1)));
            std::uint32_t rest = crs & (crs - 1);
            for (unsigned j = 1; rest != 0; ++j, rest &= rest - 1) {
                p = first_bit(rest, 32);
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i*>(out + w + p - j),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scratch + i + p + 1)));
            }
            w += 32 - static_cast<unsigned>(__builtin_popcount(crs));
        }
    }
    return w + convert_ibm_to_latin(in + vector_end, n - vector_end, out + w);
}

VOXA_AVX2 std::size_t avx2_latin_to_ibm(const unsigned char* in, std::size_t n,
                                        unsigned char* out) {
    if (n < 64) {
        return convert_latin_to_ibm(in, n, out);
    }
    const Avx2Table a = avx2_table(latin_to_ibm_vector_table());
    const __m256i lf = _mm256_set1_epi8(static_cast<char>(kLf));
    alignas(32) unsigned char scratch[kSliceSize + kScratchPadding];
    const std::size_t vector_end = (n - 32) / 32 * 32;
    std::size_t w = 0;
    for (std::size_t s = 0; s < vector_end; s += kSliceSize) {
        const std::size_t len = vector_end - s < kSliceSize ? vector_end - s : kSliceSize;
        avx2_map_slice(in + s, len, a, scratch);
        std::memset(scratch + len, 0, kScratchPadding);
        for (std::size_t i = 0; i < len; i += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + s + i));
            const auto lfs =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w),
                                _mm256_load_si256(reinterpret_cast<const __m256i*>(scratch + i)));
            unsigned p = first_bit(lfs, 32);
            out[w + p] = kCr;
            _mm256_storeu_si256(
                reinterpret_cast<__m256i*>(out + w + p + 1),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scratch + i + p)));
            std::uint32_t rest = lfs & (lfs - 1);
            for (unsigned j = 1; rest != 0; ++j, rest &= rest - 1) {
                p = first_bit(rest, 32);
                out[w + p + j] = kCr;
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i*>(out + w + p + j + 1),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(scratch + i + p)));
            }
            w += 32 + static_cast<unsigned>(__builtin_popcount(lfs));
        }
    }
    return w + convert_latin_to_ibm(in + vector_end, n - vector_end, out + w);
}

struct KernelList {
    std::array<KernelSet, 3> sets;
    std::size_t count;
};

KernelList detect_kernels() {
    KernelList list{{kReference}, 1};
    if (!ibm_to_latin_vector_table().usable || !latin_to_ibm_vector_table().usable ||
        !cpu_features().includes(cpu_features_of_target(VOXA_SSE2_KERNELS))) {
        return list;
    }
    list.sets[list.count++] = {"sse2", sse2_ibm_to_latin, sse2_latin_to_ibm};
    if (cpu_features().includes(cpu_features_of_target(VOXA_AVX2_KERNELS))) {
        list.sets[list.count++] = {"avx2", avx2_ibm_to_latin, avx2_latin_to_ibm};
    }
    return list;
}

#else

struct KernelList {
    std::array<KernelSet, 1> sets;
    std::size_t count;
};

KernelList detect_kernels() {
    return {{kReference}, 1};
}

#endif

}  // namespace

std::span<const KernelSet> available_kernels() {
    static const KernelList list = detect_kernels();
    return {list.sets.data(), list.count};
}

const KernelSet& fastest_kernels() {
    return available_kernels().back();
}

}  // namespace voxa
