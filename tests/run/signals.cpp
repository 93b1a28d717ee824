// Signals that come at any point of a run.
#include "../run_helpers.hpp"

namespace {

#ifndef _WIN32
struct ending_signal {
    std::string name;
    int number;
};

void PrintTo(const ending_signal& s, std::ostream* os) {
    *os << s.name;
}

std::vector<ending_signal> ending_signals() {
    std::vector<ending_signal> named;
    for (const int number : with_real_time({SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM})) {
        std::string name = "signal" + std::to_string(number);
        for (const auto& [known, text] :
             {std::pair{SIGTERM, "TERM"}, std::pair{SIGINT, "INT"}, std::pair{SIGHUP, "HUP"},
              std::pair{SIGQUIT, "QUIT"}, std::pair{SIGUSR1, "USR1"}, std::pair{SIGALRM, "ALRM"}})
            if (number == known) name = text;
#if defined(SIGRTMIN) && defined(SIGRTMAX)
        if (number == SIGRTMIN) name = "RTMIN";
        if (number == SIGRTMAX) name = "RTMAX";
#endif
        named.push_back({name, number});
    }
    return named;
}

// The lines of a log.
std::vector<std::string> lines_of(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream text(read_file(log));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

// A signal that comes as an in-place run sets about copying the whole new output over the old one
// (a folder that nobody, who runs it, may not write; an output it may): the last moment at which it
// can still end the run with the output unchanged. The run holds the ending signals back for the
// copy, so that none cuts it short; one that came just as it did so must still end the run, by the
// signal or with status 1, and leave the old output byte for byte as it was. A run traced first
// tells which of the calls that hold signals back comes last before the old output is first
// changed; the signal is sent as that call is made.
class SignalJustBeforeTheCopyInPlace : public testing::TestWithParam<ending_signal> {};

TEST_P(SignalJustBeforeTheCopyInPlace, KeepsTheOldOutput) {
    const ending_signal& s = GetParam();
    SKIP_UNLESS(can_run("strace -o /dev/null true"), "strace cannot trace programs here");
    SKIP_UNLESS(is_root() && can_run("setpriv --version"),
                "a folder closed to the user needs root and setpriv (util-linux)");
    const fs::path folder = fresh_folder(true, true);
    const fs::path output = folder / "ZAKRILB.txt";
    fs::permissions(output, fs::perms::all);
    fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
    struct writable_again {
        const fs::path& folder;
        ~writable_again() {
            fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
        }
    } writable_at_end{folder};
    const ino_t before = inode_of(output);
    const std::string log = folder.string() + ".strace";
    const auto run_traced = [&](const std::string& options) {
        const int console = null_console();
        const pid_t strace =
            start_in(folder, console, {"sh", "-c", traced(options, log) + as_nobody + "\"$0\""});
        close(console);
        return wait_for(strace);
    };

    const ending listed = run_traced("-e trace=openat,rt_sigprocmask,fallocate,pwrite64,pwritev,"
                                     "write,writev,ftruncate,copy_file_range,sendfile");
    ASSERT_TRUE(listed.exited && listed.code == 0) << "the traced run failed";
    ASSERT_EQ(inode_of(output), before) << "not written in place";
    std::string old_output; // the number of its descriptor
    int holds = 0;          // calls that change what the run holds back, so far
    int last_hold = 0;      // the one that holds the signals back last before the change
    std::string last_hold_line;
    for (const std::string& line : lines_of(log)) {
        const std::size_t is = line.rfind(" = ");
        if (old_output.empty() && line.find("openat(") != std::string::npos &&
            line.find("\"ZAKRILB.txt\"") != std::string::npos &&
            line.find("O_WRONLY") != std::string::npos && is != std::string::npos) {
            old_output = line.substr(is + 3);
            continue;
        }
        if (line.find("rt_sigprocmask(") != std::string::npos) {
            ++holds;
            if (line.find("SIG_BLOCK") != std::string::npos) {
                last_hold = holds;
                last_hold_line = line;
            }
            continue;
        }
        // The first call that changes it; a copy between files names it as its third argument.
        if (!old_output.empty() && line.find("openat(") == std::string::npos &&
            (line.find("(" + old_output + ",") != std::string::npos ||
             (line.find("copy_file_range(") != std::string::npos &&
              line.find(", " + old_output + ",") != std::string::npos)))
            break;
    }
    ASSERT_FALSE(old_output.empty()) << "the old output was never opened for writing";
    ASSERT_GT(last_hold, 0) << "signals were never held back before the copy";

    write_file(output, earlier_output);
    const ending end = run_traced("-e trace=rt_sigprocmask -e inject=rt_sigprocmask:signal=" +
                                  std::to_string(s.number) + ":when=" + std::to_string(last_hold));
    // The call that took the signal is the one the listing found.
    int seen = 0;
    std::string taken_at;
    for (const std::string& line : lines_of(log))
        if (line.find("rt_sigprocmask(") != std::string::npos && ++seen == last_hold)
            taken_at = line;
    EXPECT_NE(taken_at.find("SIG_BLOCK"), std::string::npos)
        << "the signal came elsewhere: " << taken_at << "\nexpected at " << last_hold_line;
    EXPECT_TRUE(ended_by(end, s.number) || (end.exited && end.code == 1))
        << "ended well, or otherwise: " << end.exited << " " << end.code;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(output), earlier_output);
    EXPECT_EQ(inode_of(output), before);
    EXPECT_EQ(strays_in(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalJustBeforeTheCopyInPlace,
                         testing::ValuesIn(ending_signals()),
                         [](const auto& info) { return info.param.name; });
#endif

} // namespace
