// The basics: the slice written silently, an earlier output replaced whole, help and version.
#include "../run_helpers.hpp"

namespace {

// The runs below compare zakrilb's output with the sample's own expectation; pinning the sample
// here makes every platform compare against the same bytes. A change to the generator changes
// these.
TEST(Basics, SampleIsTheSameOnEveryPlatform) {
    EXPECT_EQ(sample_files().input.size(), 3000000u);
    EXPECT_EQ(fnv1a(sample_files().input), 10050703779899484726u);
    EXPECT_EQ(sample_files().output.size(), 1118934u);
    EXPECT_EQ(fnv1a(sample_files().output), 8110790633705235821u);
}

TEST(Basics, WritesTheSliceSilently) {
    for (const char* arguments : {"", "--"}) {
        const fs::path folder = fresh_folder(true, true);
        const run_result run = run_in(folder, arguments);
        EXPECT_EQ(run.status, 0) << arguments;
        EXPECT_EQ(run.console, "") << arguments;
        EXPECT_EQ(run.errors, "") << arguments;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output)
            << arguments;
    }
}

TEST(Basics, ReplacesAnEarlierOutputWhole) {
    const fs::path folder = fresh_folder(true, true);
    write_file(folder / "ZAKRILB.txt", std::string(2 * sample_files().output.size(), 'o'));
    EXPECT_EQ(run_in(folder).status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"), sample_files().output);
    EXPECT_EQ(names_in(folder), the_three_files);
}

// Asked for help or the version, zakrilb answers on standard output and touches no file, whatever
// the folder holds: not the old output, nor a missing one. Options are taken in order, as GNU's
// getopt takes them, and a long one may be shortened.
TEST(Basics, HelpAndVersionTouchNoFile) {
    std::vector<const char*> arguments = {"--help", "-h",  "--version", "extra -h --version",
                                          "--he",   "-hh", "--v"};
#ifdef _WIN32
    arguments.push_back("/?");
#endif
    for (const char* asked : arguments) {
        for (const bool empty_folder : {false, true}) {
            const fs::path folder = fresh_folder(!empty_folder, !empty_folder);
            if (empty_folder) fs::remove(folder / "ZAKRILB.txt");
            const std::set<std::string> before = names_in(folder);
            const run_result run = run_in(folder, asked);
            EXPECT_EQ(run.status, 0) << asked;
            EXPECT_EQ(run.errors, "") << asked;
            if (std::string(asked).rfind("--v", 0) == 0) {
                EXPECT_EQ(run.console.rfind(console_lines({"zakrilb " ZAKRILB_VERSION}), 0), 0u)
                    << asked;
                EXPECT_NE(run.console.find("License MIT"), std::string::npos) << run.console;
            } else {
                EXPECT_EQ(run.console.rfind(console_lines({"Usage: zakrilb [OPTION]"}), 0), 0u)
                    << asked;
                for (const char* option : {"--help", "-h", "--version"})
                    EXPECT_NE(run.console.find(option), std::string::npos) << option;
            }
            EXPECT_EQ(names_in(folder), before) << asked;
            if (!empty_folder) {
                EXPECT_EQ(read_file(folder / "ZAKRILB.txt"), earlier_output) << asked;
            }
        }
    }
}

// An argument it does not know (a mistyped option, a file name) touches no file, as GNU's tools
// refuse it: status 2, nothing on standard output, what was wrong and a hint on standard error.
TEST(Basics, UnknownArgumentTouchesNoFile) {
    const struct {
        const char* arguments;
        const char* complaint;
    } cases[] = {
        {"--hepl", "zakrilb: unrecognized option '--hepl'"},
        {"-x", "zakrilb: invalid option -- 'x'"},
        {"-hx", "zakrilb: invalid option -- 'x'"},
        {"file", "zakrilb: extra operand 'file'"},
        {"-- --help", "zakrilb: extra operand '--help'"},
        {"--help=all", "zakrilb: option '--help' doesn't allow an argument"},
        {"--hepl --help", "zakrilb: unrecognized option '--hepl'"},
        {"---", "zakrilb: unrecognized option '---'"},
#ifndef _WIN32
        {"/?", "zakrilb: extra operand '/?'"},
#endif
    };
    for (const auto& c : cases) {
        const std::string arguments = c.arguments;
        for (const bool empty_folder : {false, true}) {
            const fs::path folder = fresh_folder(!empty_folder, !empty_folder);
            if (empty_folder) fs::remove(folder / "ZAKRILB.txt");
            const std::set<std::string> before = names_in(folder);
            const run_result run = run_in(folder, arguments);
            EXPECT_EQ(run.status, 2) << arguments;
            EXPECT_EQ(run.console, "") << arguments;
            EXPECT_EQ(run.errors,
                      console_lines({c.complaint, "Try 'zakrilb --help' for more information."}))
                << arguments;
            EXPECT_EQ(names_in(folder), before) << arguments;
            if (!empty_folder) {
                EXPECT_EQ(read_file(folder / "ZAKRILB.txt"), earlier_output) << arguments;
            }
        }
    }
}

#ifndef _WIN32
// Help or the version that cannot be written (a closed or full standard output) is an error, as
// any failed write is, and says so on standard error as GNU's tools do.
class AnswerThatCannotBeWritten : public testing::TestWithParam<bool> {};

TEST_P(AnswerThatCannotBeWritten, Fails) {
    const bool to_a_full_device = GetParam();
    if (to_a_full_device) REQUIRE(need::dev_full);
    for (const char* asked : {"--help", "--version"}) {
        const fs::path folder = fresh_folder(false, false);
        const fs::path errors = folder.string() + ".errors";
        const int console = to_a_full_device ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
        ASSERT_EQ(console == -1, !to_a_full_device) << std::strerror(errno);
        const ending end = wait_for(start_in(
            folder, console,
            {"sh", "-c", "exec \"$0\" " + std::string(asked) + " 2>" + quoted(errors.string())}));
        if (console != -1) close(console);
        EXPECT_TRUE(end.exited && end.code == 1) << end.exited << " " << end.code;
        EXPECT_EQ(read_file(errors), std::string("zakrilb: write error: ") +
                                         std::strerror(to_a_full_device ? ENOSPC : EBADF) + "\n")
            << asked;
        EXPECT_EQ(names_in(folder), std::set<std::string>{"ZAKRILB.txt"});
    }
}

INSTANTIATE_TEST_SUITE_P(Basics, AnswerThatCannotBeWritten, testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "FullDevice" : "ClosedConsole");
});
#endif

} // namespace
