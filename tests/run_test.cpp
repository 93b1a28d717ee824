// The built zakrilb, run in a fresh folder for each case.
#include "sample.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace {

// Found beside the test's starting folder, before any case moves away from it.
const fs::path zakrilb = fs::absolute(ZAKRILB_FILE);
const fs::path cases_root = fs::absolute("run-cases");

// Each pause counts to a billion; no build can do that in less.
constexpr double min_pause_seconds = 0.05;

struct sample_set {
    std::string input;
    std::string output;
};

const sample_set& sample_files() {
    static const sample_set set = [] {
        std::ostringstream input;
        std::string output = sample::write_input(input, 3000000);
        return sample_set{input.str(), output};
    }();
    return set;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.flush()) << path;
}

struct run_result {
    int status;
    std::string console;
    double seconds;
};

// A fresh folder named after the running test, with the files asked for.
fs::path fresh_folder(bool with_input, bool with_list) {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    const fs::path folder =
        cases_root / (std::string(test->test_suite_name()) + "." + test->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (with_input) write_file(folder / "ZAKRIL102214.txt", sample_files().input);
    if (with_list) write_file(folder / "BibVerNums.txt", "01001001\r\n01001002\r\n");
    return folder;
}

// Calls start() with `folder` as the current folder, which zakrilb works in.
template <class Start>
auto started_in(const fs::path& folder, Start start) {
    const fs::path home = fs::current_path();
    fs::current_path(folder);
    auto started = start();
    fs::current_path(home);
    return started;
}

run_result run_in(const fs::path& folder, const std::string& arguments = "") {
    const fs::path console = folder.string() + ".console";
#ifdef _WIN32
    // cmd strips one pair of outer quotes.
    const std::string command =
        "\"\"" + zakrilb.string() + "\" " + arguments + " > \"" + console.string() + "\"\"";
#else
    const std::string command =
        "'" + zakrilb.string() + "' " + arguments + " > '" + console.string() + "'";
#endif
    const auto start = std::chrono::steady_clock::now();
    int status = started_in(folder, [&] { return std::system(command.c_str()); });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
#ifndef _WIN32
    status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return {status, read_file(console), took.count()};
}

std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 0x100000001b3;
    return hash;
}

// The runs below compare zakrilb's output with the sample's own expectation; pinning the sample
// here makes every platform compare against the same bytes. A change to the generator changes
// these.
TEST(Run, SampleIsTheSameOnEveryPlatform) {
    EXPECT_EQ(sample_files().input.size(), 3000000u);
    EXPECT_EQ(fnv1a(sample_files().input), 10050703779899484726u);
    EXPECT_EQ(sample_files().output.size(), 1118934u);
    EXPECT_EQ(fnv1a(sample_files().output), 8110790633705235821u);
}

TEST(Run, WritesTheSliceSilently) {
    for (const char* arguments : {"", "extra arguments --help /?"}) {
        const fs::path folder = fresh_folder(true, true);
        const run_result run = run_in(folder, arguments);
        EXPECT_EQ(run.status, 0) << arguments;
        EXPECT_EQ(run.console, "") << arguments;
        EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output) << arguments;
    }
}

TEST(Run, TruncatesAnEarlierOutput) {
    const fs::path folder = fresh_folder(true, true);
    write_file(folder / "ZAKRILB.txt", std::string(5000000, 'o'));
    EXPECT_EQ(run_in(folder).status, 0);
    EXPECT_TRUE(read_file(folder / "ZAKRILB.txt") == sample_files().output);
}

// On Windows the console ends a line with CR LF.
std::string console_lines(std::vector<std::string> lines) {
    std::string text;
    for (const auto& line : lines) {
#ifdef _WIN32
        text += line + "\r\n";
#else
        text += line + "\n";
#endif
    }
    return text;
}

struct failure_case {
    const char* name;
    bool output_blocked; // a folder stands where the output goes
    bool with_input;
    bool with_list;
    std::vector<std::string> messages;
    int status;
};

void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class Failure : public testing::TestWithParam<failure_case> {};

TEST_P(Failure, IsReportedAndPaused) {
    const failure_case& c = GetParam();
    const fs::path folder = fresh_folder(c.with_input, c.with_list);
    if (c.output_blocked) fs::create_directory(folder / "ZAKRILB.txt");

    const run_result run = run_in(folder);
    EXPECT_EQ(run.console, console_lines(c.messages));
    EXPECT_EQ(run.status, c.status);
    EXPECT_GE(run.seconds, min_pause_seconds * static_cast<double>(c.messages.size()))
        << "each message is followed by its pause";

    const fs::path output = folder / "ZAKRILB.txt";
    if (c.output_blocked) {
        EXPECT_TRUE(fs::is_directory(output));
    } else if (c.with_input) {
        EXPECT_TRUE(read_file(output) == sample_files().output);
    } else {
        EXPECT_TRUE(fs::exists(output));
        EXPECT_EQ(fs::file_size(output), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Run, Failure,
    testing::Values(failure_case{"ListMissing", false, true, false, {"Can't in f2. "}, 0},
                    failure_case{"InputMissing", false, false, true, {"Can't in f1. "}, 1},
                    failure_case{"OutputNotCreatable", true, true, true, {"Can't out. "}, 1},
                    failure_case{"AllFailInOrder",
                                 true,
                                 false,
                                 false,
                                 {"Can't out. ", "Can't in f1. ", "Can't in f2. "},
                                 1}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32

TEST(Run, FullDiskIsAWriteError) {
    const fs::path folder = fresh_folder(true, true);
    fs::create_symlink("/dev/full", folder / "ZAKRILB.txt");
    const run_result run = run_in(folder);
    EXPECT_EQ(run.console, "Can't write out. \n");
    EXPECT_EQ(run.status, 1);
}

// Read through a pipe, a message must arrive when it is printed, before its pause, not at exit.
TEST(Run, MessagesArriveBeforeTheirPauses) {
    const fs::path folder = fresh_folder(false, false);
    FILE* console =
        started_in(folder, [] { return popen(("'" + zakrilb.string() + "'").c_str(), "r"); });
    ASSERT_NE(console, nullptr);

    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, console), nullptr);
    const auto first_message = std::chrono::steady_clock::now();
    while (std::fgets(line, sizeof line, console)) {
    }
    const std::chrono::duration<double> before_exit =
        std::chrono::steady_clock::now() - first_message;
    pclose(console);
    EXPECT_STREQ(line, "Can't in f2. \n");
    EXPECT_GE(before_exit.count(), min_pause_seconds) << "the first message waited for the exit";
}

TEST(Run, UnreadableInputIsAReadError) {
    const fs::path folder = fresh_folder(false, true);
    fs::create_directory(folder / "ZAKRIL102214.txt");
    const run_result run = run_in(folder);
    EXPECT_EQ(run.console, "Can't read f1. \n");
    EXPECT_EQ(run.status, 1);
    EXPECT_GE(run.seconds, min_pause_seconds);
    EXPECT_EQ(fs::file_size(folder / "ZAKRILB.txt"), 0u);
}

#endif

} // namespace
