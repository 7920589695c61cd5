#include "codepage/kernels.h"

#include <cstdint>
#include <span>

#include "codepage/tables.h"

#if VOXA_X86
#include <immintrin.h>
#endif

namespace voxa {

namespace {

// The bytes from `from` to n of the block, each converted and signed in turn; the reference
// kernels and the tails of the vector ones.
std::size_t dos_to_unix_from(const unsigned char* in, std::size_t from, std::size_t n,
                             unsigned char* out, TextSigns& signs) {
    std::size_t written = 0;
    for (std::size_t i = from; i < n; ++i) {
        const unsigned char byte = in[i];
        // no branch: a CR is stored too, then overwritten by the next byte
        out[written] = ibm_to_latin(byte);
        written += byte != '\r';
        sign_byte(signs, in, i, n);
    }
    return written;
}

std::size_t unix_to_dos_from(const unsigned char* in, std::size_t from, std::size_t n,
                             unsigned char* out, TextSigns& signs) {
    std::size_t written = 0;
    for (std::size_t i = from; i < n; ++i) {
        const unsigned char byte = in[i];
        // no branch: the CR is always stored and kept only before a LF
        out[written] = '\r';
        written += byte == '\n';
        out[written++] = latin_to_ibm(byte);
        sign_byte(signs, in, i, n);
    }
    return written;
}

// One of the loops above over a whole block, between the block's start and end of the signs.
using ByteLoop = std::size_t (*)(const unsigned char* in, std::size_t from, std::size_t n,
                                 unsigned char* out, TextSigns& signs);

std::size_t whole_block(ByteLoop loop, const unsigned char* in, std::size_t n, unsigned char* out,
                        TextSigns& signs) {
    begin_signs(signs, in, n);
    const std::size_t written = loop(in, 0, n, out, signs);
    end_signs(signs, in, n);
    return written;
}

}  // namespace

std::size_t dos_to_unix_reference(const unsigned char* in, std::size_t n, unsigned char* out,
                                  TextSigns& signs) {
    return whole_block(dos_to_unix_from, in, n, out, signs);
}

std::size_t unix_to_dos_reference(const unsigned char* in, std::size_t n, unsigned char* out,
                                  TextSigns& signs) {
    return whole_block(unix_to_dos_from, in, n, out, signs);
}

namespace {

#if VOXA_X86

// What the vector implementation is compiled for; the same list decides where it runs.
#define VOXA_AVX2_KERNELS "avx2,bmi,popcnt"

// The vector kernels convert in one pass: each vector is mapped in registers, and the first CR
// (LF) in it is dropped (inserted) without a branch, by one blend with the vector shifted by one
// byte; line ends are rare, so any further ones take a loop. What a store leaves past the end of
// its vector's output is overwritten by the next vector's store. The last bytes go to the reference
// kernel, so no load or store ever leaves the buffers.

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

// The hot rows of each direction: where the small accented letters of its input are.
constexpr unsigned char kIbmHotBase = 0x80;
constexpr unsigned char kLatinHotBase = 0xE0;

// One table of each direction, with its vector form.
struct Mapping {
    const ByteTable& table;
    const VectorTable& vectors;
};

Mapping ibm_to_latin_mapping() {
    static const VectorTable vectors = make_vector_table(kIbmToLatinTable, kIbmHotBase);
    return {kIbmToLatinTable, vectors};
}

Mapping latin_to_ibm_mapping() {
    static const VectorTable vectors = make_vector_table(kLatinToIbmTable, kLatinHotBase);
    return {kLatinToIbmTable, vectors};
}

// The letters' weights in the same vector form, with the hot rows of the direction's mapping:
// the text a direction is given draws on the same rows. The lower half is the identity, so the
// form is always usable; a lookup of a byte below 0x80 through all eight rows means nothing and
// is cleared, and such a byte's hot indexes reach no row.
VectorTable make_weight_table(unsigned char hot_base) {
    ByteTable table{};
    for (int b = 0; b < 0x80; ++b) {
        table[b] = static_cast<unsigned char>(b);
    }
    for (int b = 0x80; b < 0x100; ++b) {
        table[b] = static_cast<unsigned char>(kLetterWeights[b - 0x80]);
    }
    return make_vector_table(table, hot_base);
}

const VectorTable& dos_weights() {
    static const VectorTable vectors = make_weight_table(kIbmHotBase);
    return vectors;
}

const VectorTable& latin_weights() {
    static const VectorTable vectors = make_weight_table(kLatinHotBase);
    return vectors;
}

// Sliding masks: the 32 bytes at kSlide + 33 - p are 0xFF from byte p on, those at
// kSlide + 32 - p from byte p + 1 on (p from 0 to 32; p = 32 gives no 0xFF byte).
alignas(64) constexpr unsigned char kSlide[66] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// ---- AVX2: 32 bytes at a time, and the upper half through eight byte shuffles.

#define VOXA_AVX2 VOXA_TARGET(VOXA_AVX2_KERNELS)
// what the loop runs for every vector: a call would keep its vectors in memory
#define VOXA_AVX2_INLINE VOXA_AVX2 __attribute__((always_inline))

// The constants each vector compares with, subtracts or blends in: read from memory at each use,
// which costs nothing as an instruction's operand, so that the registers hold the rows, which a
// shuffle cannot take from memory.
struct Avx2Constants {
    __m256i hot_base, at0, at1, to0, to1;
    __m256i sixteen, thirty_one, top, hot_offset;
    __m256i cr, lf, lf_to_cr;
};

struct Avx2Map {
    __m256i rows[8];
    __m256i hot0, hot1;
    const Avx2Constants* k;
};

// `constants` is the caller's, and lives while the map is used.
VOXA_AVX2 inline Avx2Map avx2_map_of(const VectorTable& t, Avx2Constants& constants) {
    Avx2Map a;
    for (int k = 0; k < 8; ++k) {
        a.rows[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.rows[k]));
    }
    a.hot0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.hot[0]));
    a.hot1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.hot[1]));
    constants.hot_base = _mm256_set1_epi8(static_cast<char>(t.hot_base));
    constants.at0 = _mm256_set1_epi8(static_cast<char>(t.fix_at[0]));
    constants.at1 = _mm256_set1_epi8(static_cast<char>(t.fix_at[1]));
    constants.to0 = _mm256_set1_epi8(static_cast<char>(t.fix_to[0]));
    constants.to1 = _mm256_set1_epi8(static_cast<char>(t.fix_to[1]));
    constants.sixteen = _mm256_set1_epi8(16);
    constants.thirty_one = _mm256_set1_epi8(31);
    constants.top = _mm256_set1_epi8(static_cast<char>(0x80));
    constants.hot_offset = _mm256_set1_epi8(static_cast<char>(t.hot_base - 0x80));
    constants.cr = _mm256_set1_epi8(static_cast<char>(kCr));
    constants.lf = _mm256_set1_epi8(static_cast<char>(kLf));
    constants.lf_to_cr = _mm256_set1_epi8(static_cast<char>(kLf ^ kCr));
    a.k = &constants;
    // the compiler no longer knows what the stores of the output leave there, and reads them anew
    __asm__("" : "+r"(a.k) : : "memory");
    return a;
}

// A vector's indexes into the two hot rows, and whether every upper-half byte lies in them. The
// weights of a direction have the hot rows of its mapping, so one look serves both. Every byte
// out of the hot rows has the top bit of its first index set, and so of its second, the first
// less 16, saturated: it reaches neither row, and its weight is 0.
struct Avx2Hot {
    __m256i index0, index1;
    bool all;
};

// The hot rows are those of one direction or the other: just above 0x80, or at the top.
template <unsigned char kHotBase>
VOXA_AVX2_INLINE inline Avx2Hot avx2_hot(__m256i v, const Avx2Map& a) {
    static_assert(kHotBase == 0x80 || kHotBase == 0xE0);
    __m256i index0;
    __m256i other_upper;
    if constexpr (kHotBase == 0x80) {
        index0 = _mm256_sub_epi8(v, a.k->hot_base);
        // 0xA0 up: from 32 up, taken as signed
        other_upper = _mm256_cmpgt_epi8(index0, a.k->thirty_one);
    } else {
        // 0x80 up made 0 up, then less 0x60: the bytes below 0xE0 end below 0, saturated
        index0 = _mm256_subs_epi8(_mm256_xor_si256(v, a.k->top), a.k->hot_offset);
        // 0x80 to 0xDF: below -32, taken as signed
        other_upper = _mm256_cmpgt_epi8(a.k->hot_base, v);
    }
    return {index0, _mm256_subs_epi8(index0, a.k->sixteen), _mm256_movemask_epi8(other_upper) == 0};
}

// The table's values of the hot bytes of v, by their indexes.
VOXA_AVX2_INLINE inline __m256i avx2_hot_values(__m256i hot0, __m256i hot1, const Avx2Hot& hot) {
    return _mm256_xor_si256(_mm256_shuffle_epi8(hot0, hot.index0),
                            _mm256_shuffle_epi8(hot1, hot.index1));
}

VOXA_AVX2_INLINE inline __m256i avx2_hot_values(const Avx2Map& a, const Avx2Hot& hot) {
    return avx2_hot_values(a.hot0, a.hot1, hot);
}

// The table's values of the upper-half bytes of v through all eight rows; anything in the lanes
// of the others.
VOXA_AVX2_INLINE inline __m256i avx2_row_values(__m256i v, const Avx2Map& a) {
    __m256i index = _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(0x80)));
    __m256i upper = _mm256_shuffle_epi8(a.rows[0], index);
    for (int k = 1; k < 8; ++k) {
        index = _mm256_sub_epi8(index, a.k->sixteen);
        upper = _mm256_xor_si256(upper, _mm256_shuffle_epi8(a.rows[k], index));
    }
    return upper;
}

// The table's values of the upper-half bytes of v; anything in the lanes of the others. The two
// hot rows, or all eight when a byte of another row is there.
VOXA_AVX2_INLINE inline __m256i avx2_upper(__m256i v, const Avx2Map& a, const Avx2Hot& hot) {
    if (__builtin_expect(hot.all, true)) {
        return avx2_hot_values(a, hot);
    }
    return avx2_row_values(v, a);
}

// The bytes of b where the top bit of mask is set, of a elsewhere. In assembly: the compiler
// makes a mask that is no compare's result into one, an instruction more for each vector.
VOXA_AVX2_INLINE inline __m256i avx2_blend(__m256i a, __m256i b, __m256i mask) {
    __m256i blended;
    // both operand orders, so that a build with -masm=intel blends the same
    __asm__("vpblendvb {%3, %2, %1, %0|%0, %1, %2, %3}"
            : "=x"(blended)
            : "x"(a), "xm"(b), "x"(mask));
    return blended;
}

// v mapped, given the table's values of its upper-half bytes.
VOXA_AVX2_INLINE inline __m256i avx2_map_with(__m256i v, const Avx2Map& a, __m256i upper) {
    __m256i lower = _mm256_blendv_epi8(v, a.k->to0, _mm256_cmpeq_epi8(v, a.k->at0));
    lower = _mm256_blendv_epi8(lower, a.k->to1, _mm256_cmpeq_epi8(v, a.k->at1));
    // the top bit of each input byte picks its half
    return avx2_blend(lower, upper, v);
}

template <unsigned char kHotBase>
VOXA_AVX2_INLINE inline __m256i avx2_map(__m256i v, const Avx2Map& a) {
    return avx2_map_with(v, a, avx2_upper(v, a, avx2_hot<kHotBase>(v, a)));
}

// The position of the lowest set bit of a vector's mask, or 32 when none is set: tzcnt's own.
VOXA_AVX2 inline unsigned avx2_first_bit(std::uint32_t mask) {
    return _tzcnt_u32(mask);
}

// c with its byte p dropped: the bytes after it move down by one (p = 32: c as it is).
VOXA_AVX2 inline __m256i avx2_drop_at(__m256i c, unsigned p) {
    const __m256i high = _mm256_permute2x128_si256(c, c, 0x81);  // [c.hi, 0]
    const __m256i down = _mm256_alignr_epi8(high, c, 1);         // down[j] = c[j + 1]
    const __m256i from_p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSlide + 33 - p));
    return avx2_blend(c, down, from_p);
}

// The marked bytes of the vector at in + i, by the bits of `marked`. `signed_to` is where the
// bytes signed end: the first unmarked byte before the next marked one is all that a UTF-8
// character cut by them needs to see.
inline void sign_vector(TextSigns& signs, const unsigned char* in, std::size_t i,
                        std::uint32_t marked, std::size_t n, std::size_t& signed_to) {
    for (; marked != 0; marked &= marked - 1) {
        const std::size_t j = i + static_cast<unsigned>(__builtin_ctz(marked));
        if (j > signed_to) {
            sign_plain_byte(signs, in[signed_to]);
        }
        sign_marked_byte(signs, in, j, n);
        signed_to = j + 1;
    }
}

inline void sign_gap_before(TextSigns& signs, const unsigned char* in, std::size_t i,
                            std::size_t signed_to) {
    if (i > signed_to) {
        sign_plain_byte(signs, in[signed_to]);
    }
}

// NUL and the bytes from 0x80 up, with one compare: the bytes below 1 taken as signed.
VOXA_AVX2 inline std::uint32_t avx2_marked(__m256i v) {
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(1), v)));
}

// Once the text is proven not UTF-8, the signs of a vector are its letters' weights, summed in
// registers: a part is whole vectors, but for the one where it ends, split there by a mask. No
// count of upper bytes: text that is not UTF-8 has one already. The sums are of 16 bits, since a
// part weighs at most 128 * 40. A closed part's sums wait with those of the next ones, and eight
// are added up and weighed at once. A vector with 0xA0, whose weight its neighbours decide, goes
// byte by byte.
constexpr unsigned kWaitingParts = 8;

struct Avx2Weigher {
    __m256i sums;    // of the weights of the open part: signs.part + waiting
    __m256i lowest;  // each lane's lowest byte so far: 0 where there was a NUL
    __m256i ones;    // constants the loop would otherwise make anew for each vector
    __m256i ones_16;
    __m256i no_break_space;
    // the hot rows of the mapping and of the weights, copied here where the compiler keeps them in
    // registers
    __m256i map_hot0, map_hot1, weight_hot0, weight_hot1;
    __m256i waiting_sums[kWaitingParts];  // of the parts closed since the signs were brought up
    unsigned waiting;
};

VOXA_AVX2_INLINE inline Avx2Weigher avx2_weigher_of(const Avx2Map& a, const Avx2Map& weights) {
    Avx2Weigher g{_mm256_setzero_si256(),
                  _mm256_set1_epi8(-1),
                  _mm256_set1_epi8(1),
                  _mm256_set1_epi16(1),
                  _mm256_set1_epi8(static_cast<char>(0xA0)),
                  a.hot0,
                  a.hot1,
                  weights.hot0,
                  weights.hot1,
                  {},
                  0};
    // kept in a register: the compiler would make the constant again at each use
    __asm__("" : "+x"(g.ones), "+x"(g.ones_16));
    return g;
}

// The weights of a vector, as 16 sums of two.
VOXA_AVX2_INLINE inline __m256i avx2_pair_sums(const Avx2Weigher& g, __m256i weights) {
    return _mm256_maddubs_epi16(g.ones, weights);
}

// The open part's weight so far goes to the sums, which hold the whole part from now on.
VOXA_AVX2_INLINE inline void avx2_take_up(TextSigns& signs, Avx2Weigher& g) {
    g.sums = _mm256_setr_epi16(static_cast<short>(signs.part_weight), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0);
    signs.weight -= signs.part_weight;
    signs.part_weight = 0;
}

// The waiting parts closed in the signs, in one go: each part's 16 sums added in pairs three
// times over, its two halves added, and the weights of the parts strong enough summed by side.
VOXA_AVX2_INLINE inline void avx2_close_waiting(TextSigns& signs, Avx2Weigher& g) {
    for (unsigned k = g.waiting; k < kWaitingParts; ++k) {
        g.waiting_sums[k] = _mm256_setzero_si256();
    }
    const __m256i* w = g.waiting_sums;
    const __m256i quarters =
        _mm256_hadd_epi16(_mm256_hadd_epi16(w[0], w[1]), _mm256_hadd_epi16(w[2], w[3]));
    const __m256i more =
        _mm256_hadd_epi16(_mm256_hadd_epi16(w[4], w[5]), _mm256_hadd_epi16(w[6], w[7]));
    const __m256i halves = _mm256_hadd_epi16(quarters, more);
    // part k's weight in lane k
    const __m256i parts = _mm256_cvtepi16_epi32(
        _mm_add_epi16(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1)));
    const __m256i dos =
        _mm256_and_si256(parts, _mm256_cmpgt_epi32(parts, _mm256_set1_epi32(kPartWeight - 1)));
    const __m256i latin =
        _mm256_and_si256(parts, _mm256_cmpgt_epi32(_mm256_set1_epi32(1 - kPartWeight), parts));
    // [dos, latin, all, 0], a half in each lane
    const __m256i sides = _mm256_hadd_epi32(_mm256_hadd_epi32(dos, latin),
                                            _mm256_hadd_epi32(parts, _mm256_setzero_si256()));
    const __m128i sums =
        _mm_add_epi32(_mm256_castsi256_si128(sides), _mm256_extracti128_si256(sides, 1));
    signs.dos_parts += _mm_cvtsi128_si32(sums);
    signs.latin_parts -= _mm_extract_epi32(sums, 1);
    signs.weight += _mm_extract_epi32(sums, 2);
    signs.part += g.waiting;
    g.waiting = 0;
}

// The signs as the byte-by-byte scan would have them here, the sums empty.
VOXA_AVX2_INLINE inline void avx2_bring_up(TextSigns& signs, Avx2Weigher& g) {
    if (g.waiting > 0) {
        avx2_close_waiting(signs, g);
    }
    const __m256i quads = _mm256_madd_epi16(g.sums, g.ones_16);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(quads), _mm256_extracti128_si256(quads, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    g.sums = _mm256_setzero_si256();
    const std::int32_t sum = _mm_cvtsi128_si32(s);
    signs.weight += sum;
    signs.part_weight += sum;
}

VOXA_AVX2_INLINE inline void avx2_finish(TextSigns& signs, Avx2Weigher& g) {
    avx2_bring_up(signs, g);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(g.lowest, _mm256_setzero_si256())) != 0) {
        signs.nul = true;
    }
}

// The open part, whose sums are `sums`, closed: it waits with the others.
VOXA_AVX2_INLINE inline void avx2_close_part(TextSigns& signs, Avx2Weigher& g, __m256i sums) {
    g.waiting_sums[g.waiting] = sums;
    if (++g.waiting == kWaitingParts) {
        avx2_close_waiting(signs, g);
    }
}

// The weights of a vector, 0 in the lanes of bytes below 0x80, into the sums; where the part
// ends in it (kEnds), at byte `ends`, the part is closed there and the next one begun.
template <bool kEnds>
VOXA_AVX2_INLINE inline void avx2_add_weights(TextSigns& signs, Avx2Weigher& g, __m256i weights,
                                              std::size_t ends) {
    if constexpr (!kEnds) {
        g.sums = _mm256_add_epi16(g.sums, avx2_pair_sums(g, weights));
    } else {
        const __m256i next =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSlide + 33 - ends));
        avx2_close_part(
            signs, g,
            _mm256_add_epi16(g.sums, avx2_pair_sums(g, _mm256_andnot_si256(next, weights))));
        g.sums = avx2_pair_sums(g, _mm256_and_si256(next, weights));
    }
}

// What differs between the directions, for the loop that both share: the hot rows, how far past
// a vector's start its conversion loads, the tables, the reference's loop for the last bytes,
// and the conversion of a vector (`vector`, in each direction's own type).
template <unsigned char kBase, std::size_t kLoads, Mapping (*kMapping)(),
          const VectorTable& (*kWeights)(), ByteLoop kTail>
struct Avx2Direction {
    static constexpr unsigned char kHotBase = kBase;
    static constexpr std::size_t kReach = kLoads;
    static const VectorTable& mapping() { return kMapping().vectors; }
    static const VectorTable& weights() { return kWeights(); }
    static constexpr ByteLoop tail = kTail;
};

struct Avx2ToUnix
    : Avx2Direction<kIbmHotBase, 32, ibm_to_latin_mapping, dos_weights, dos_to_unix_from> {
    VOXA_AVX2_INLINE static std::size_t vector(__m256i v, const Avx2Map& a, __m256i upper,
                                               const unsigned char* /*in*/, unsigned char* out) {
        const __m256i cr = a.k->cr;
        const auto crs = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
        __m256i c = avx2_drop_at(avx2_map_with(v, a, upper), avx2_first_bit(crs));
        std::uint32_t rest = crs & (crs - 1);
        for (unsigned j = 1; rest != 0; ++j, rest &= rest - 1) {
            c = avx2_drop_at(c, static_cast<unsigned>(__builtin_ctz(rest)) - j);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), c);
        return 32 - static_cast<unsigned>(__builtin_popcount(crs));
    }
};

// the loads of a further LF's tail stay below the vector's start + 64
struct Avx2ToDos
    : Avx2Direction<kLatinHotBase, 64, latin_to_ibm_mapping, latin_weights, unix_to_dos_from> {
    VOXA_AVX2_INLINE static std::size_t vector(__m256i v, const Avx2Map& a, __m256i upper,
                                               const unsigned char* in, unsigned char* out) {
        const __m256i lf = a.k->lf;
        const __m256i lf_to_cr = a.k->lf_to_cr;
        const __m256i is_lf = _mm256_cmpeq_epi8(v, lf);
        const auto lfs = static_cast<std::uint32_t>(_mm256_movemask_epi8(is_lf));
        const __m256i m = avx2_map_with(v, a, upper);
        // a CR at the first LF, the bytes from the LF on one up: the 33rd byte comes from the
        // store of m one byte up
        const unsigned p = avx2_first_bit(lfs);
        const __m256i low = _mm256_permute2x128_si256(m, m, 0x08);  // [0, m.lo]
        const __m256i up = _mm256_alignr_epi8(m, low, 15);          // up[j] = m[j - 1]
        const __m256i with_cr = _mm256_xor_si256(m, _mm256_and_si256(is_lf, lf_to_cr));
        const __m256i after_p =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSlide + 32 - p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 1), m);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), avx2_blend(with_cr, up, after_p));
        // each further LF: its CR, and the bytes from it on mapped again from the input
        std::uint32_t rest = lfs & (lfs - 1);
        for (unsigned j = 1; rest != 0; ++j, rest &= rest - 1) {
            const unsigned q = static_cast<unsigned>(__builtin_ctz(rest));
            out[q + j] = kCr;
            const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + q));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + q + j + 1),
                                avx2_map<kHotBase>(tail, a));
        }
        return 32 + static_cast<unsigned>(__builtin_popcount(lfs));
    }
};

// The vector at in + i converted to out and weighed, once the text is not UTF-8; kEnds: the part
// ends in it, at in + ends.
template <class Way, bool kEnds>
VOXA_AVX2_INLINE inline std::size_t avx2_weigh_and_convert(TextSigns& signs, Avx2Weigher& g,
                                                           const Avx2Map& a, const Avx2Map& weights,
                                                           const unsigned char* in, std::size_t i,
                                                           std::size_t n, std::size_t ends,
                                                           std::size_t& signed_to,
                                                           unsigned char* out) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    g.lowest = _mm256_min_epu8(g.lowest, v);
    const Avx2Hot hot = avx2_hot<Way::kHotBase>(v, a);
    __m256i upper;
    if (__builtin_expect(hot.all, true)) {
        upper = avx2_hot_values(g.map_hot0, g.map_hot1, hot);
        avx2_add_weights<kEnds>(signs, g, avx2_hot_values(g.weight_hot0, g.weight_hot1, hot),
                                ends - i);
    } else {
        upper = avx2_row_values(v, a);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, g.no_break_space)) == 0) {
            const __m256i w = avx2_blend(_mm256_setzero_si256(), avx2_row_values(v, weights), v);
            avx2_add_weights<kEnds>(signs, g, w, ends - i);
        } else {
            avx2_bring_up(signs, g);
            const std::uint64_t next = signs.part + 1;
            sign_vector(signs, in, i, avx2_marked(v), n, signed_to);
            if constexpr (kEnds) {
                open_part(signs, next);
            }
            avx2_take_up(signs, g);
        }
    }
    return Way::vector(v, a, upper, in + i, out);
}

// Both directions: the vectors, then the last bytes by the reference's loop.
template <class Way>
VOXA_AVX2 std::size_t avx2_convert(const unsigned char* in, std::size_t n, unsigned char* out,
                                   TextSigns& signs) {
    Avx2Constants constants;
    const Avx2Map a = avx2_map_of(Way::mapping(), constants);
    begin_signs(signs, in, n);
    std::size_t signed_to = 0;
    // where the next vector's output goes
    unsigned char* o = out;
    std::size_t i = 0;
    // while the text may be UTF-8, every marked byte goes through the UTF-8 scan
    for (; i + Way::kReach <= n && !signs.utf8.invalid; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        if (const std::uint32_t marked = avx2_marked(v); marked != 0) {
            sign_vector(signs, in, i, marked, n, signed_to);
        }
        o += Way::vector(v, a, avx2_upper(v, a, avx2_hot<Way::kHotBase>(v, a)), in + i, o);
    }
    if (i + Way::kReach <= n) {
        Avx2Constants weight_constants;
        const Avx2Map weights = avx2_map_of(Way::weights(), weight_constants);
        Avx2Weigher g = avx2_weigher_of(a, weights);
        open_part(signs, (signs.at + i) / kPartSpan);
        avx2_take_up(signs, g);
        // where the part ends in the block: after i, since i is in it
        std::size_t ends = static_cast<std::size_t>((signs.part + 1) * kPartSpan - signs.at);
        // the vectors run while i + kReach <= n
        const std::size_t limit = n - Way::kReach + 32;
        if ((signs.at + i) % 32 == 0) {
            // each part starts at a vector, as in a file read in blocks of whole vectors
            for (; i + 32 <= limit && i != ends; i += 32) {
                o += avx2_weigh_and_convert<Way, false>(signs, g, a, weights, in, i, n, ends,
                                                        signed_to, o);
            }
            // whole parts, the last vector of each below the limit
            for (; i + kPartSpan <= limit; ends += kPartSpan) {
                avx2_close_part(signs, g, g.sums);
                g.sums = _mm256_setzero_si256();
                for (unsigned k = 0; k < kPartSpan / 32; ++k, i += 32) {
                    o += avx2_weigh_and_convert<Way, false>(signs, g, a, weights, in, i, n, ends,
                                                            signed_to, o);
                }
            }
            if (i + 32 <= limit) {
                avx2_close_part(signs, g, g.sums);
                g.sums = _mm256_setzero_si256();
                ends += kPartSpan;
                for (; i + 32 <= limit; i += 32) {
                    o += avx2_weigh_and_convert<Way, false>(signs, g, a, weights, in, i, n, ends,
                                                            signed_to, o);
                }
            }
        }
        for (;;) {
            const std::size_t stop = ends < limit ? ends : limit;
            for (; i + 32 <= stop; i += 32) {
                o += avx2_weigh_and_convert<Way, false>(signs, g, a, weights, in, i, n, ends,
                                                        signed_to, o);
            }
            if (i + 32 > limit) {
                break;
            }
            o += avx2_weigh_and_convert<Way, true>(signs, g, a, weights, in, i, n, ends, signed_to,
                                                   o);
            i += 32;
            ends += kPartSpan;
        }
        avx2_finish(signs, g);
    }
    sign_gap_before(signs, in, i, signed_to);
    o += Way::tail(in, i, n, o, signs);
    end_signs(signs, in, n);
    return static_cast<std::size_t>(o - out);
}

VOXA_AVX2 std::size_t avx2_dos_to_unix(const unsigned char* in, std::size_t n, unsigned char* out,
                                       TextSigns& signs) {
    return avx2_convert<Avx2ToUnix>(in, n, out, signs);
}

VOXA_AVX2 std::size_t avx2_unix_to_dos(const unsigned char* in, std::size_t n, unsigned char* out,
                                       TextSigns& signs) {
    return avx2_convert<Avx2ToDos>(in, n, out, signs);
}

const Implementation<ConversionKernels> kAll[] = {
    {"reference", {}, {dos_to_unix_reference, unix_to_dos_reference}},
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
