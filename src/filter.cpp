#include "filter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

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

int crlf(char c) {
    // Text bytes are mostly above CR, so one comparison usually settles it.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= '\r' && (byte == '\r' || byte == '\n') ? 1 : 0;
}

namespace {

// The run's memory, from its start, when a block is read in:
//
//   | leftover of the last unit | lead (4 KiB) | the block (least_block or more) | 64 |
//   ^ buffer                    ^ written      ^ input = written + lead
//
// and while the block is filtered, its output grows over the block's own pages, never closer than
// least_lead to the next byte of input (else what is built is written out first):
//
//   | output so far ...................... | least_lead or more | input still to filter |
//   ^ buffer                               ^ written            ^ next                  ^ last
//
// The output is built from where what is left over of the last block's output ends, in the pages
// the input was just read into, while each block is read in behind this lead. A line grows by
// three bytes at most (a line break before its first '_', and CR before a lone LF), so on text the
// output never catches up with the input it is made of; where it would (many very short lines),
// what is built so far is written out first.
constexpr std::int64_t lead = 1 << 12;
// The most lines that begin in a 64-byte chunk: each needs a CR LF and one byte, and the first may
// have begun before it. Each first '_' of a line puts a line break in front of it.
constexpr std::int64_t most_splits_in_chunk = (64 + 2) / 3;
// The furthest a chunk writes from where its output begins: the breaks of the earlier splits, then
// the last split, at the chunk's last byte at most, its line break and the 64 bytes copied after
// it.
constexpr std::int64_t chunk_reach = 2 * (most_splits_in_chunk - 1) + 63 + 2 + 64;
// A chunk's output outgrows its input by less than a chunk, so that chunks worked out from the
// room at the start still begin least_lead behind.
static_assert(2 * most_splits_in_chunk < 64);
// How far the output must stay behind the input when a line or a chunk begins: take_chunks writes
// up to chunk_reach bytes from where a chunk's output begins, and must leave the next chunk's bytes
// whole; copy_plain writes up to 32 bytes past what it keeps.
constexpr std::int64_t least_lead = 128;
static_assert(chunk_reach <= least_lead + 64 && 32 <= least_lead);
// Each block is read to fill the unit that the leftover began, so that little is left over again,
// as a line grows by a few bytes at most; behind a large leftover, a block is never less than this.
constexpr std::int64_t least_block = 1 << 13;
// Less than a unit is ever left over. After a block, room for the windows and chunks read past it.
static_assert((run_write_unit - 1) + lead + least_block + 64 <= run_memory_size);

// Plain text ends at CR or LF, and before a line's first '_', also at the '_'.
template <bool until_underscore>
inline bool ends_plain(char c) {
    return crlf(c) || (until_underscore && c == '_');
}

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
inline void take_chunks(const char*& next, const char* const last, char*& written, int& crlflag,
                        int& undflag) {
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

// Copies the plain text from `from` up to `to` and returns where it ended. Text is taken 32 bytes
// at a time; out may be written up to 32 bytes past what it keeps, so where out is in the same
// buffer, it must be at least 32 bytes behind. Unbounded, it relies on a byte that ends plain text
// at `to`, and may read up to 31 bytes past it.
template <bool until_underscore, bool bounded>
inline const char* copy_plain(const char* from, const char* to, char*& out) {
    while (!bounded || to - from >= 32) {
        const int plain = copy_window<until_underscore>(from, out);
        out += plain;
        from += plain;
        if (plain == 32) continue;
        if (ends_plain<until_underscore>(*from)) return from;
        // Another control byte, such as a tab: plain text after all.
        ++out;
        ++from;
    }
    while (from != to && !ends_plain<until_underscore>(*from))
        *out++ = *from++;
    return from;
}

enum class lines_end { all_taken, stopped, out_of_room, write_failed };

// The per-byte step, a stretch at a time, over the bytes from `next` to `last`: each pass of the
// loop takes one line, or what of it is here, from wherever the last pass left off; or with SSE2,
// where the line breaks are plain CR LF, many lines 64 bytes at a time. Past the stop count, a
// byte before a line's first '_' stops the filter. Before it nothing can, and `*last` must be a
// line break put there for the loop: it ends every scan of plain text, which then needs no bound
// of its own.
template <bool past_stop>
lines_end filter_lines(const char*& next, const char* const last, char*& written, int& crlflag,
                       int& undflag) {
#if ZAKRILB_SSE2_SCAN
    // Where the chunks stopped, lines are taken one by one for the next 64 bytes at least.
    const char* try_chunks_at = next;
#endif
    while (next != last) {
        ZAKRILB_CHECK(next < last);
        if (next - written < least_lead) return lines_end::out_of_room;
#if ZAKRILB_SSE2_SCAN
        if (!past_stop && !crlflag && next >= try_chunks_at) {
            take_chunks(next, last, written, crlflag, undflag);
            try_chunks_at = next + 64;
            continue;
        }
#endif
        if (crlflag) {
            while (next != last && crlf(*next))
                ++next;
            if (next == last) break;
            put_line_break(written);
            crlflag = 0;
        }
        if (!undflag) {
            // Up to the line's first '_' or a line break; past the stop count, the byte at hand.
            if constexpr (!past_stop) {
                next = copy_plain<true, false>(next, last, written);
                if (next == last) break;
            }
            if (crlf(*next)) {
                crlflag = 7;
                ++next;
                continue;
            }
            if (*next == '_') {
                put_line_break(written);
                undflag = 7;
            }
            if constexpr (past_stop) {
                ++next;
                return lines_end::stopped;
            }
        }
        // The rest of the line, the '_' that split it included, which nothing can stop.
        next = copy_plain<false, past_stop>(next, last, written);
        if (next == last) break;
        undflag = 0;
        // The usual line end, CR LF with text after it, is written at once.
        if (last - next > 2 && next[0] == '\r' && next[1] == '\n' && !crlf(next[2])) {
            put_line_break(written);
            next += 2;
            continue;
        }
        crlflag = 7;
        ++next;
    }
    return lines_end::all_taken;
}

} // namespace

run_end run(filter_state& s, byte_source& in, byte_sink* out, char* memory) {
    static char own_memory[run_memory_size];
    char* const buffer = memory ? memory : own_memory;

    // The state lives in locals for the run so that the compiler can keep it in registers.
    std::int64_t k = s.k;
    char m = s.m;
    int crlflag = s.crlflag;
    int undflag = s.undflag;

    run_end end = run_end::input_end;
    char* written = buffer;
    std::int64_t sent = 0; // bytes written to out, or discarded where there is none
    // Writes the first `size` bytes built and moves the rest to the memory's start.
    const auto write_part = [&](std::int64_t size) {
        if (size <= 0) return;
        if (end != run_end::write_error && out && !out->write(buffer, size))
            end = run_end::write_error;
        sent += size;
        written -= size;
        std::memmove(buffer, buffer + size, static_cast<std::size_t>(written - buffer));
    };
    const auto write_out = [&] {
        write_part(written - buffer);
        return end != run_end::write_error;
    };
    const auto write_whole_units = [&] {
        write_part((sent + (written - buffer)) / run_write_unit * run_write_unit - sent);
    };
    // Where the output comes too close to the input, what is built so far is written out first.
    const auto take_lines = [&](auto past_stop, const char*& next, const char* until) {
        lines_end taken;
        while ((taken = filter_lines<past_stop>(next, until, written, crlflag, undflag)) ==
               lines_end::out_of_room)
            if (!write_out()) return lines_end::write_failed;
        return taken;
    };
    // Skipped bytes are only counted, so where the input can seek they are passed over unread.
    if (k < skip_count) {
        const std::int64_t passed = in.skip(skip_count - k);
        if (passed < 0)
            end = run_end::read_error;
        else
            k += passed;
    }
    while (end == run_end::input_end) {
        char* const input = written + lead;
        std::int64_t wanted = std::max(run_write_unit - (written - buffer), least_block);
        // Up to the first byte past the stop count, which usually stops the run.
        if (k <= stop_count) wanted = std::min(wanted, stop_count + 1 - k);
        const std::int64_t got = in.read(input, wanted);
        if (got < 0) end = run_end::read_error;
        if (got <= 0) break;
        const char* next = input;
        const char* const last = input + got;
#ifdef ZAKRILB_CHECKED
        // What an earlier block left after this one would hide a read past its end: plain text,
        // which no rule lets the filter copy, shows it in the output.
        std::memset(input + got, '~',
                    static_cast<std::size_t>(
                        std::min<std::int64_t>(64, buffer + run_memory_size - (input + got))));
#endif

        if (k < skip_count) {
            const std::int64_t skipped = std::min<std::int64_t>(last - next, skip_count - k);
            next += skipped;
            k += skipped;
        }
        // k counts the bytes up to `next`; in the loop it is worked out from the position.
        const std::int64_t counted_before_block = k - (next - input);
        // The first byte past the stop count, where a byte before a line's first '_' stops the run.
        // Up to it, a line break put in its place (the byte is kept aside meanwhile) ends the
        // scans.
        char* const stop_at =
            input + std::clamp<std::int64_t>(stop_count - counted_before_block, next - input, got);
        const char kept = *stop_at;
        *stop_at = '\n';
        lines_end taken = take_lines(std::false_type(), next, stop_at);
        *stop_at = kept;
        if (taken == lines_end::all_taken) taken = take_lines(std::true_type(), next, last);
        if (taken == lines_end::stopped) end = run_end::stopped;
        k = counted_before_block + (next - input);
        if (next != input) m = next[-1];

        write_whole_units();
    }
    // A failed read ends the run at once: it is reported, and nothing more is written.
    if (end != run_end::read_error) write_out();

    s.k = stored_count(k);
    s.m = m;
    s.crlflag = crlflag;
    s.undflag = undflag;
    return end;
}

} // namespace zakrilb
