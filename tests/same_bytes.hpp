// Compares outputs of megabytes at once: a failure tells the sizes, the first offset where they
// differ, and a few bytes of each around it, escaped, instead of GoogleTest's diff of the whole
// strings, which takes longer than any test may.
#pragma once

#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace zakrilb::test_io {

// Up to `around` bytes each side of `at`, with the bytes that are not plain text escaped.
inline std::string bytes_near(std::string_view bytes, std::size_t at, std::size_t around = 24) {
    const std::size_t from = at > around ? at - around : 0;
    const std::size_t to = std::min(bytes.size(), at + around);
    std::string shown = from > 0 ? "..." : "";
    for (std::size_t i = from; i < to; ++i) {
        if (i == at) shown += "[>]";
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\\') {
            shown += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7f) {
            const char digits[] = "0123456789abcdef";
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 15];
        } else {
            shown += static_cast<char>(byte);
        }
    }
    if (at >= bytes.size()) shown += "[>](end)";
    if (to < bytes.size()) shown += "...";
    return shown;
}

// For EXPECT_PRED_FORMAT2(same_bytes, actual, expected).
inline testing::AssertionResult same_bytes(const char* actual_expression,
                                           const char* expected_expression, std::string_view actual,
                                           std::string_view expected) {
    if (actual == expected) return testing::AssertionSuccess();
    const auto differ =
        std::mismatch(actual.begin(), actual.begin() + std::min(actual.size(), expected.size()),
                      expected.begin());
    const auto at = static_cast<std::size_t>(differ.first - actual.begin());
    return testing::AssertionFailure()
           << actual_expression << " (" << actual.size() << " bytes) and " << expected_expression
           << " (" << expected.size() << " bytes) differ first at offset " << at << ":\n  "
           << actual_expression << ": " << bytes_near(actual, at) << "\n  " << expected_expression
           << ": " << bytes_near(expected, at);
}

} // namespace zakrilb::test_io
