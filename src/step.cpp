// The per-byte step. It is kept apart from run() so that the program, which never calls it, does
// not carry the stream code it writes with.
#include "filter.hpp"

#include <ostream>

namespace zakrilb {

namespace {

// Two line breaks and the byte itself.
constexpr int max_output_per_byte = 5;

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

} // namespace zakrilb
