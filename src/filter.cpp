#include "filter.hpp"

#include <algorithm>
#include <istream>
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
constexpr std::streamsize max_output_per_byte = 5;
constexpr std::streamsize block_size = 1 << 16;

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

run_end run(filter_state& s, std::istream& in, std::ostream* out) {
    static char input[block_size];
    static char output[block_size * max_output_per_byte];

    // The state lives in locals for the run so that the compiler can keep it in registers.
    std::int64_t k = s.k;
    char m = s.m;
    int crlflag = s.crlflag;
    int undflag = s.undflag;

    run_end end = run_end::input_end;
    for (;;) {
        // istream::read turns a throwing read of the file buffer into badbit.
        in.read(input, block_size);
        const char* next = input;
        const char* const last = input + in.gcount();

        if (k < skip_count && next != last) {
            const std::int64_t skipped = std::min<std::int64_t>(last - next, skip_count - k);
            next += skipped;
            k += skipped;
            m = next[-1];
        }
        // k counts the bytes up to `next`. In the loop it is worked out from the position, and only
        // where the stop test needs it.
        const std::int64_t counted_before_block = k - (next - input);
        char* written = output;
        for (; next != last; ++next) {
            m = *next;
            if (!slice_byte(m, counted_before_block + (next - input) + 1, crlflag, undflag,
                            written)) {
                end = run_end::stopped;
                ++next;
                break;
            }
        }
        k = counted_before_block + (next - input);

        if (out && written != output && !out->write(output, written - output)) {
            end = run_end::write_error;
            break;
        }
        if (end == run_end::stopped) break;
        if (in.bad()) {
            end = run_end::read_error;
            break;
        }
        if (last != input + block_size) break;
    }

    s.k = stored_count(k);
    s.m = m;
    s.crlflag = crlflag;
    s.undflag = undflag;
    return end;
}

} // namespace zakrilb
