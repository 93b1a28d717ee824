// Messages, their order, and consoles that cannot take them.
#include "../run_helpers.hpp"

namespace {

#ifndef _WIN32
// A run takes well under a second here; this bound only stops one that waits for what never comes,
// so that the test fails in seconds rather than at the minute that wait_for allows any run.
#if defined(ZAKRILB_UNDER_QEMU) || defined(ZAKRILB_SANITIZED)
constexpr auto hang_bound = std::chrono::seconds(30);
#else
constexpr auto hang_bound = std::chrono::seconds(10);
#endif

// Waits for a run that must end by itself at once: one still there after hang_bound is killed, and
// the test fails.
ending ends_by_itself(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + hang_bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "zakrilb waited for what never comes";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? ending{true, WEXITSTATUS(status)} : ending{false, WTERMSIG(status)};
}

// What nobody will ever take or give: a console pipe that nobody reads, full; a list that is a FIFO
// with no writer. zakrilb waits for neither: its messages are lost, and the list is held open
// without a read.
struct stuck_case {
    const char* name;
    bool console_full; // else the console is /dev/null
    bool list_a_fifo;  // else there is no list, which is reported
    bool with_input;
    int status;
};

void PrintTo(const stuck_case& c, std::ostream* os) {
    *os << c.name;
}

class NothingToWaitFor : public testing::TestWithParam<stuck_case> {};

TEST_P(NothingToWaitFor, RunEndsByItself) {
    const stuck_case& c = GetParam();
    const fs::path folder = fresh_folder(c.with_input, false);
    if (c.list_a_fifo) {
        ASSERT_EQ(mkfifo((folder / "BibVerNums.txt").c_str(), 0644), 0);
    }
    int console[2] = {-1, -1};
    std::size_t filled = 0;
    if (c.console_full) {
        ASSERT_TRUE(close_on_exec_pipe(console));
        ASSERT_EQ(fcntl(console[1], F_SETFL, O_NONBLOCK), 0);
        // Whole pages first, then single bytes into whatever room is left.
        const std::string fill(4096, 'f');
        for (const std::size_t piece : {fill.size(), std::size_t{1}}) {
            for (ssize_t put; (put = write(console[1], fill.data(), piece)) > 0;)
                filled += static_cast<std::size_t>(put);
        }
        ASSERT_EQ(errno, EAGAIN);
        ASSERT_EQ(fcntl(console[1], F_SETFL, 0), 0);
    } else {
        console[1] = null_console();
    }

    const ending end = ends_by_itself(start_in(folder, console[1]));
    close(console[1]);
    EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
    EXPECT_EQ(end.code, c.status);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(folder / "ZAKRILB.txt"),
                        c.status == 0 ? sample_files().output : earlier_output);
    if (c.list_a_fifo) {
        EXPECT_TRUE(fs::is_fifo(folder / "BibVerNums.txt"));
    }
    if (c.console_full) {
        // Not a byte of any message went into the pipe: it holds what filled it, and that alone.
        std::string held;
        char bytes[4096];
        for (ssize_t got; (got = read(console[0], bytes, sizeof bytes)) > 0;)
            held.append(bytes, static_cast<std::size_t>(got));
        close(console[0]);
        EXPECT_EQ(held.size(), filled);
        EXPECT_EQ(held.find_first_not_of('f'), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, NothingToWaitFor,
    testing::Values(stuck_case{"ConsoleAFullPipe", true, false, true, 0},
                    stuck_case{"ConsoleAFullPipeEveryMessageLost", true, false, false, 1},
                    stuck_case{"ListAFifoWithNoWriter", false, true, true, 0},
                    stuck_case{"ListAFifoConsoleAFullPipeNoInput", true, true, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

} // namespace
