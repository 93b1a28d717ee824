// How the filter finds, many bytes at a time, where plain text ends: with SSE2 where the CPU has
// it, else with portable integer arithmetic; and the line break it writes, whichever way it goes.
// filter.cpp alone includes this; what it defines has internal linkage, as the rest of the
// filter's insides, so that the compiler sees every caller and the two builds of the filter (SSE2
// and portable) cannot mix.
#pragma once

#include <cstdint>
#include <cstring>

#ifdef _MSC_VER
#include <intrin.h>
#endif

// SSE2 is part of every x86-64, and of 32-bit x86 where the build targets it (GCC's -msse2, MSVC's
// default, which _M_IX86_FP tells); elsewhere, or when asked for (to test it), the scan for the
// bytes that end plain text is portable integer arithmetic.
#if !defined(ZAKRILB_PORTABLE_SCAN) &&                                                             \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define ZAKRILB_SSE2_SCAN 1
#include <emmintrin.h>
#else
#define ZAKRILB_SSE2_SCAN 0
#endif

namespace zakrilb {
namespace {

// Every line break the filter writes, by whichever path.
inline void put_line_break(char*& out) {
    *out++ = '\r';
    *out++ = '\n';
}

// The lowest set bit of a number that has one.
inline int lowest_bit(std::uint64_t bits) {
#ifdef _MSC_VER
    unsigned long bit;
#if defined(_M_X64) || defined(_M_ARM64)
    _BitScanForward64(&bit, bits);
#else
    // 32-bit x86 has no 64-bit scan: the low half, or else the high one.
    if (!_BitScanForward(&bit, static_cast<unsigned long>(bits))) {
        _BitScanForward(&bit, static_cast<unsigned long>(bits >> 32));
        bit += 32;
    }
#endif
    return static_cast<int>(bit);
#else
    return __builtin_ctzll(bits);
#endif
}

#if ZAKRILB_SSE2_SCAN

// Copies the 32 bytes at `from` to `out` and tells how many of them come before the first that may
// end plain text (a byte up to 13, CR and LF among them, or '_' with until_underscore); 32 when
// there is none. SSE2 compares sixteen bytes at once.
template <bool until_underscore>
inline int copy_window(const char* from, char* out) {
    const auto copy_and_find = [](const char* at, char* to) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
        // Bytes up to 13, CR and LF among them, in one comparison: those the unsigned minimum
        // with 13 leaves as they are.
        __m128i found = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(13)), bytes);
        if constexpr (until_underscore)
            found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(found));
    };
    if (const std::uint32_t found = copy_and_find(from, out)) return lowest_bit(found);
    const std::uint32_t found = copy_and_find(from + 16, out + 16);
    return found ? 16 + lowest_bit(found) : 32;
}

#else

// A group of eight bytes as a number whose lowest bits hold the first byte, on any machine.
inline std::uint64_t first_byte_lowest(const char* from) {
    std::uint64_t group;
    std::memcpy(&group, from, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    group = __builtin_bswap64(group);
#endif
    return group;
}

// Marks the high bit of each byte below 14 (CR and LF among them), and with until_underscore of
// each '_'. The first mark is exact; a byte above a marked one may be marked falsely by the borrow,
// which does no harm, as only the first mark is used.
template <bool until_underscore>
inline std::uint64_t marks(std::uint64_t group) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    std::uint64_t marked = (group - 14 * ones) & ~group;
    if constexpr (until_underscore) {
        const std::uint64_t underscores = group ^ ('_' * ones);
        marked |= (underscores - ones) & ~underscores;
    }
    return marked & highs;
}

// Copies the 32 bytes at `from` to `out` and tells how many of them come before the first that may
// end plain text (any byte below 14, or '_' with until_underscore); 32 when there is none. Eight
// bytes at a time, in plain integer arithmetic.
template <bool until_underscore>
inline int copy_window(const char* from, char* out) {
    std::memcpy(out, from, 32);
    for (int group = 0; group < 32; group += 8) {
        const std::uint64_t marked = marks<until_underscore>(first_byte_lowest(from + group));
        if (marked) return group + lowest_bit(marked) / 8;
    }
    return 32;
}

#endif

} // namespace
} // namespace zakrilb
