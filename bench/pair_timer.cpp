// pair_timer PAIRS A [ARGUMENT...] -- B [ARGUMENT...]: times two programs in the current folder in
// PAIRS pairs, A then B, then B then A, and so on, each started directly (fork and exec, no shell,
// whose own start would cost more than a run of a few milliseconds and flatten every ratio).
// Prints the median wall time of A and of B in milliseconds, and the median of the ratio B / A
// within a pair. Fails when a program fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double run_ms(char* const* command) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null != -1) dup2(null, STDOUT_FILENO);
        execv(command[0], command);
        _exit(127);
    }
    int status = 0;
    if (pid == -1 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "pair_timer: %s failed\n", command[0]);
        std::exit(1);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 0;
    std::vector<char*> a, b;
    std::vector<char*>* filling = &a;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0 && filling == &a) {
            filling = &b;
            continue;
        }
        filling->push_back(argv[i]);
    }
    if (pairs < 1 || a.empty() || b.empty()) {
        std::fprintf(stderr, "usage: pair_timer PAIRS A [ARGUMENT...] -- B [ARGUMENT...]\n");
        return 2;
    }
    a.push_back(nullptr);
    b.push_back(nullptr);

    std::vector<double> a_ms, b_ms, ratios;
    for (int i = 0; i < pairs; ++i) {
        double first, second;
        if (i % 2) {
            second = run_ms(b.data());
            first = run_ms(a.data());
        } else {
            first = run_ms(a.data());
            second = run_ms(b.data());
        }
        a_ms.push_back(first);
        b_ms.push_back(second);
        ratios.push_back(second / first);
    }
    std::printf("%.3f %.3f %.3f\n", median(a_ms), median(b_ms), median(ratios));
}
