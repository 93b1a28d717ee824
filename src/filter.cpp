#include "filter.hpp"

#include "scan.hpp"
#if ZAKRILB_SSE2_SCAN
#include "chunks_sse2.hpp"
#endif

#include <algorithm>
#include <cstring>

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
//   ^ start                     ^ written      ^ input = written + lead
//
// and while the block is filtered, its output grows over the block's own pages, never closer than
// least_lead to the next byte of input (else what is built is written out first):
//
//   | output so far ...................... | least_lead or more | input still to filter |
//   ^ start                                ^ written            ^ next                  ^ last
//
// The output is built from where what is left over of the last block's output ends, in the pages
// the input was just read into, while each block is read in behind this lead. A line grows by
// three bytes at most (a line break before its first '_', and CR before a lone LF), so on text the
// output never catches up with the input it is made of; where it would (many very short lines),
// what is built so far is written out first.
constexpr std::int64_t lead = 1 << 12;
// How far the output must stay behind the input when a line or a chunk begins: take_chunks writes
// up to chunk_reach bytes from where a chunk's output begins, and must leave the next chunk's bytes
// whole; copy_plain writes up to 32 bytes past what it keeps.
constexpr std::int64_t least_lead = 128;
static_assert(32 <= least_lead);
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
            take_chunks<least_lead>(next, last, written, crlflag, undflag);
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

// The output built so far, at the start of the run's memory, and where it goes. The filter builds
// it at `written`; what is built is written out in whole units as blocks end, or all of it where
// the output must make room or the run ends. After a failed write nothing more is written, and
// what is built is passed over as if written, as it is where there is nowhere to write.
class output_buffer {
  public:
    output_buffer(char* memory, byte_sink* out) : written(memory), start_(memory), out_(out) {}

    char* start() const { return start_; }
    std::int64_t built() const { return written - start_; }
    bool failed() const { return failed_; }

    // Writes out all that is built; false where a write failed, now or before.
    bool write_all() {
        write_part(built());
        return !failed_;
    }
    // Writes out what ends on a whole unit of the output and keeps the rest.
    void write_whole_units() {
        write_part((sent_ + built()) / run_write_unit * run_write_unit - sent_);
    }

    char* written;

  private:
    // Writes the first `size` bytes built and moves the rest to the memory's start.
    void write_part(std::int64_t size) {
        if (size <= 0) return;
        if (!failed_ && out_ && !out_->write(start_, size)) failed_ = true;
        sent_ += size;
        written -= size;
        std::memmove(start_, start_ + size, static_cast<std::size_t>(written - start_));
    }

    char* const start_;
    byte_sink* const out_;
    std::int64_t sent_ = 0; // bytes written out, or passed over
    bool failed_ = false;
};

// Filters lines from `next` up to `until`; where the output comes too close to the input, what is
// built so far is written out first.
template <bool past_stop>
lines_end take_lines(output_buffer& output, const char*& next, const char* until, int& crlflag,
                     int& undflag) {
    lines_end taken;
    while ((taken = filter_lines<past_stop>(next, until, output.written, crlflag, undflag)) ==
           lines_end::out_of_room)
        if (!output.write_all()) return lines_end::write_failed;
    return taken;
}

} // namespace

run_end run(filter_state& s, byte_source& in, byte_sink* out, char* memory) {
    static char own_memory[run_memory_size];
    output_buffer output(memory ? memory : own_memory, out);
    [[maybe_unused]] char* const memory_end = output.start() + run_memory_size;

    // The state lives in locals for the run so that the compiler can keep it in registers.
    std::int64_t k = s.k;
    char m = s.m;
    int crlflag = s.crlflag;
    int undflag = s.undflag;

    run_end end = run_end::input_end;
    // Skipped bytes are only counted, so where the input can seek they are passed over unread.
    if (k < skip_count) {
        const std::int64_t passed = in.skip(skip_count - k);
        if (passed < 0)
            end = run_end::read_error;
        else
            k += passed;
    }
    while (end == run_end::input_end) {
        char* const input = output.written + lead;
        std::int64_t wanted = std::max(run_write_unit - output.built(), least_block);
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
        ZAKRILB_CHECK(last + 64 <= memory_end);
        std::memset(input + got, '~', 64);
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
        lines_end taken = take_lines<false>(output, next, stop_at, crlflag, undflag);
        *stop_at = kept;
        if (taken == lines_end::all_taken)
            taken = take_lines<true>(output, next, last, crlflag, undflag);
        if (taken == lines_end::stopped) end = run_end::stopped;
        k = counted_before_block + (next - input);
        if (next != input) m = next[-1];

        output.write_whole_units();
        if (output.failed()) end = run_end::write_error;
    }
    // A failed read ends the run at once: it is reported, and nothing more is written.
    if (end != run_end::read_error && !output.write_all()) end = run_end::write_error;

    s.k = stored_count(k);
    s.m = m;
    s.crlflag = crlflag;
    s.undflag = undflag;
    return end;
}

} // namespace zakrilb
