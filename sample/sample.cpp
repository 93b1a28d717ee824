#include "sample.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>
#include <random>

namespace sample {

namespace {

// Lines are kept under this length, so that a line can be padded to end exactly on a given offset.
constexpr std::size_t max_line = 160;

constexpr std::array<const char*, 24> words = {
    "and",   "the",    "of",    "in",    "to",    "unto",   "he",     "said",
    "land",  "people", "house", "king",  "which", "upon",   "before", "came",
    "their", "light",  "water", "earth", "went",  "heaven", "day",    "shall"};

// A line as the filter sees it: its text up to the first '_', the rest from that '_' on (empty for
// a line without one), and its line end.
struct line {
    std::string head;
    std::string tail;
    std::string end = "\r\n";

    std::string bytes() const { return head + tail + end; }
    // What zakrilb writes for the line when the next one follows it.
    std::string reshaped() const { return head + (tail.empty() ? "" : "\r\n" + tail) + "\r\n"; }
};

class line_maker {
  public:
    line next() {
        const auto kind = rng() % 100;
        line l;
        if (kind < 4) {
            l.head = "Chapter " + std::to_string(chapter);
        } else {
            l.head = next_id();
            l.tail += '_';
            l.tail += text(kind < 8 ? "_" : " ");
        }
        if (kind % 23 == 0) l.end += "\r\n"; // a blank line
        return l;
    }

    std::string next_id() {
        if (++verse > 20 + rng() % 30) {
            verse = 1;
            if (++chapter > 40) {
                chapter = 1;
                ++book;
            }
        }
        char id[16];
        std::snprintf(id, sizeof id, "%02u%03u%03u", book % 100, chapter, verse);
        return id;
    }

    // Words joined by `gap`, short enough for max_line.
    std::string text(const char* gap) {
        std::string t = words[rng() % words.size()];
        for (auto n = 3 + rng() % 14; n > 0; --n) {
            t += gap;
            t += words[rng() % words.size()];
        }
        return t;
    }

    // A line of exactly `length` bytes, CR LF included.
    line padded(std::uint64_t length) {
        line l{next_id(), "_"};
        l.tail += text(" ");
        // Less than max_line, so it fits a size_t on 32-bit targets too.
        const auto tail_length = static_cast<std::size_t>(length - l.head.size() - l.end.size());
        while (l.tail.size() < tail_length)
            l.tail += std::string(" ") + words[rng() % words.size()];
        l.tail.resize(tail_length);
        return l;
    }

  private:
    std::mt19937 rng{20140122};
    unsigned book = 1;
    unsigned chapter = 1;
    unsigned verse = 0;
};

} // namespace

std::string write_input(std::ostream& out, std::uint64_t size) {
    using namespace std::string_literals;
    if (size < min_size) size = min_size;
    line_maker lines;
    std::uint64_t offset = 0;
    std::string expected;
    auto emit = [&](const line& l) {
        if (offset >= skip_count && offset < stop_count) expected += l.reshaped();
        const std::string bytes = l.bytes();
        const std::uint64_t length = std::min<std::uint64_t>(bytes.size(), size - offset);
        out.write(bytes.data(), static_cast<std::streamsize>(length));
        offset += length;
    };
    auto emit_up_to = [&](std::uint64_t boundary) {
        while (boundary - offset > 2 * max_line)
            emit(lines.next());
        emit(lines.padded(boundary - offset));
    };

    emit_up_to(skip_count);
    // The slice opens with the lines that are easy to get wrong.
    emit({"", "_a line that begins with an underscore"});
    emit({lines.next_id(), "_bytes \0\x1a\x80\xff pass_through"s, "\n"});
    emit({"a line ended by a lone CR", "", "\r"});
    emit({lines.next_id(), "_after a mixed run of line ends", "\r\r\n\n\r\n"});
    emit_up_to(stop_count);
    // The first line start past the stop point ends the slice; nothing of it is written.
    while (offset < size)
        emit(lines.next());
    return expected;
}

void write_list(std::ostream& out) {
    line_maker lines;
    for (int i = 0; i < 1000; ++i)
        out << lines.next_id() << "\r\n";
}

} // namespace sample
