#include "filter.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>

namespace zakrilb {

filter_state state;

int crlf(char c) {
    // Text bytes are mostly above CR, so one comparison usually settles it.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= '\r' && (byte == '\r' || byte == '\n') ? 1 : 0;
}

namespace {

// Two line breaks and the byte itself.
constexpr std::int64_t max_output_per_byte = 5;
constexpr std::int64_t block_size = 1 << 16;

// While the filter works, its count is held wide so that it can never wrap; the stored count
// stops at the top of its range, where it still compares greater than the stop count.
std::int32_t stored_count(std::int64_t k) {
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(k, std::numeric_limits<std::int32_t>::max()));
}

// One byte of the slice, that is past the skip count, with k already counting it. Writes at most
// max_output_per_byte bytes at out. Returns false for stop.
inline bool slice_byte(char m, std::int64_t k, int& crlflag, int& undflag, char*& out) {
    if (crlflag) {
        if (crlf(m)) return true;
        *out++ = '\r';
        *out++ = '\n';
        crlflag = 0;
    }
    if (crlf(m)) {
        crlflag = 7;
        undflag = 0;
        return true;
    }
    if (!undflag) {
        if (m == '_') {
            *out++ = '\r';
            *out++ = '\n';
            crlflag = 0;
            undflag = 7;
        }
        if (k > stop_count) return false;
    }
    *out++ = m;
    return true;
}

// Copies the bytes from `from` up to the first CR or LF, or up to `to`, and returns where it
// stopped. Text is read eight bytes at a time while none of them is below 14, which rules out CR
// and LF; a group that holds such a byte is taken one byte at a time.
inline const char* copy_to_line_end(const char* from, const char* to, char*& out) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    while (to - from >= 8) {
        std::uint64_t group;
        std::memcpy(&group, from, 8);
        if ((group - 14 * ones) & ~group & highs) break;
        std::memcpy(out, from, 8);
        out += 8;
        from += 8;
    }
    while (from != to && !crlf(*from))
        *out++ = *from++;
    return from;
}

} // namespace

verdict step(filter_state& s, std::ostream& out) {
    const std::int64_t k = std::int64_t{s.k} + 1;
    s.k = stored_count(k);
    if (k <= skip_count) return verdict::go_on;

    char bytes[max_output_per_byte] = {};
    char* end = bytes;
    const bool go_on = slice_byte(s.m, k, s.crlflag, s.undflag, end);
    out.write(bytes, end - bytes);
    return go_on ? verdict::go_on : verdict::stop;
}

run_end run(filter_state& s, byte_source& in, byte_sink* out) {
    static char input[block_size];
    static char output[block_size * max_output_per_byte];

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
        const std::int64_t got = in.read(input, block_size);
        if (got < 0) end = run_end::read_error;
        if (got <= 0) break;
        const char* next = input;
        const char* const last = input + got;

        if (k < skip_count) {
            const std::int64_t skipped = std::min<std::int64_t>(last - next, skip_count - k);
            next += skipped;
            k += skipped;
        }
        // k counts the bytes up to `next`. In the loop it is worked out from the position, and only
        // where the stop test needs it.
        const std::int64_t counted_before_block = k - (next - input);
        char* written = output;
        while (next != last) {
            // Past a line's first '_' and with no line break pending, the filter copies every byte
            // up to the next CR or LF, and nothing can stop it.
            if (undflag && !crlflag) {
                next = copy_to_line_end(next, last, written);
                if (next == last) break;
            }
            if (!slice_byte(*next, counted_before_block + (next - input) + 1, crlflag, undflag,
                            written)) {
                end = run_end::stopped;
                ++next;
                break;
            }
            ++next;
        }
        k = counted_before_block + (next - input);
        if (next != input) m = next[-1];

        if (out && written != output && !out->write(output, written - output))
            end = run_end::write_error;
    }

    s.k = stored_count(k);
    s.m = m;
    s.crlflag = crlflag;
    s.undflag = undflag;
    return end;
}

} // namespace zakrilb
