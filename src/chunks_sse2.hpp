// The filter's step on 64 bytes at a time, with SSE2, where every line break among them is a
// plain CR LF with text after it. filter.cpp alone includes this, where the scan is SSE2's.
#pragma once

#include "filter.hpp"
#include "scan.hpp"

#include <algorithm>
#include <cstdint>

#if !ZAKRILB_SSE2_SCAN
#error "the 64-byte chunks are built on SSE2"
#endif

namespace zakrilb {
namespace {

// The most lines that begin in a 64-byte chunk: each needs a CR LF and one byte, and the first may
// have begun before it. Each first '_' of a line puts a line break in front of it.
constexpr std::int64_t most_splits_in_chunk = (64 + 2) / 3;
// The furthest a chunk writes from where its output begins: the breaks of the earlier splits, then
// the last split, at the chunk's last byte at most, its line break and the 64 bytes copied after
// it.
constexpr std::int64_t chunk_reach = 2 * (most_splits_in_chunk - 1) + 63 + 2 + 64;
// A chunk's output outgrows its input by less than a chunk, so that chunks worked out from the
// room at the start still begin the lead they need behind.
static_assert(2 * most_splits_in_chunk < 64);

// The CR, LF and '_' bytes of 64 bytes at `at`, one bit for each byte, the first byte lowest.
struct chunk_marks {
    std::uint64_t cr = 0;
    std::uint64_t lf = 0;
    std::uint64_t underscore = 0;
};

inline chunk_marks mark_chunk(const char* at) {
    chunk_marks marks;
    for (int part = 0; part < 64; part += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + part));
        const auto where = [&](char c) {
            const int found = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)));
            return std::uint64_t{static_cast<std::uint32_t>(found)} << part;
        };
        marks.cr |= where('\r');
        marks.lf |= where('\n');
        marks.underscore |= where('_');
    }
    return marks;
}

inline void copy_64(char* to, const char* from) {
    for (int part = 0; part < 64; part += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + part),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + part)));
}

// Takes 64 bytes at a time from `next`, while 64 are left before `last` and the output is at least
// least_lead behind, and while each line break among them is a plain CR LF with text after it. The
// output of such a chunk is the chunk itself, with a line break put in front of each line's first
// '_'. To begin, no line break may be pending. Where the chunks end with a line break, it is taken
// back, and left pending as the step leaves it. Each chunk writes up to chunk_reach bytes from
// where its output begins, and reads up to 63 bytes past its end.
template <std::int64_t least_lead>
inline void take_chunks(const char*& next, const char* const last, char*& written, int& crlflag,
                        int& undflag) {
    // Each chunk begins far enough behind to write its whole reach and leave the next one whole.
    static_assert(chunk_reach <= least_lead + 64);
    // 1 where the last byte taken was a CR, or the LF of a CR LF.
    std::uint64_t after_cr = 0;
    std::uint64_t after_lf = 0;
    // 1 where the line at hand has had no '_' yet.
    std::uint64_t no_underscore = undflag ? 0 : 1;
    // The output gains two bytes on the input for each line, at most 44 in a chunk: the room is
    // worked out once for many chunks.
    const auto chunks_that_fit = [&]() -> std::int64_t {
        const std::int64_t room = next - written - least_lead;
        return room < 0 ? 0 : std::min<std::int64_t>((last - next) / 64, room / 64 + 1);
    };
    bool refused = false;
    for (std::int64_t chunks; !refused && (chunks = chunks_that_fit()) > 0;) {
        for (const char* const end = next + 64 * chunks; next != end; next += 64) {
            // Never a byte at or past `last`, which is the first byte past the stop count at most.
            ZAKRILB_CHECK(last - next >= 64);
            ZAKRILB_CHECK(next - written >= least_lead);
            [[maybe_unused]] const char* const chunk_output = written;
            const chunk_marks marks = mark_chunk(next);
            const std::uint64_t breaks = marks.cr | marks.lf;
            // A CR without LF after it, an LF without CR before it, or a line break after an LF.
            const std::uint64_t odd_breaks =
                ((marks.cr << 1 | after_cr) ^ marks.lf) | ((marks.lf << 1 | after_lf) & breaks);
            if (odd_breaks != 0) {
                refused = true;
                break;
            }
            // Each line break, and the chunk's start where the line has no '_' yet, borrows one
            // from the first '_' after it; a borrow passed on to a further line break merges with
            // its own. So only the first '_' of each line is borrowed from, and the borrow goes
            // past the top where the last line has none.
            const std::uint64_t owed = breaks + no_underscore;
            std::uint64_t splits = marks.underscore & ~(marks.underscore - owed);
            no_underscore = marks.underscore < owed ? 1 : 0;
            after_cr = marks.cr >> 63;
            after_lf = marks.lf >> 63;

            copy_64(written, next);
            for (; splits != 0; splits &= splits - 1) {
                const int at = lowest_bit(splits);
                char* to = written + at;
                put_line_break(to);
                copy_64(to, next + at);
                written += 2;
            }
            written += 64;
            ZAKRILB_CHECK(written - chunk_output <= 64 + 2 * most_splits_in_chunk);
        }
    }
    if (after_cr | after_lf) {
        written -= after_cr + 2 * after_lf;
        crlflag = 7;
        undflag = 0;
    } else {
        undflag = no_underscore ? 0 : 7;
    }
}

} // namespace
} // namespace zakrilb
