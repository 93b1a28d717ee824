// The ending signals: which they are, the handler that removes an unfinished output, and holding
// them back.
#include "signals.hpp"

#include "identity.hpp"
#include "system.hpp"

#include <algorithm>
#include <iterator>

namespace zakrilb::posix {

namespace {

// Every signal whose default action ends the process and that a handler may catch, besides the
// real-time ones, and SIGPIPE and SIGXFSZ, which the program ignores: a failed write reports them.
// Where a new file has a name during the run, or where the default action is dropped (the first
// process of a PID namespace), they are caught, so that the unfinished output is removed and the
// process ends; those ignored at the start stay ignored (nohup), and those that already had a
// handler keep it (the sanitizers' own).
const int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGSYS,  SIGVTALRM, SIGPROF,
#ifdef __linux__
    SIGIO, // elsewhere ignored by default
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

bool ends_by_default(int signal_number) {
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) return true;
#endif
    return std::find(std::begin(ending_signals), std::end(ending_signals), signal_number) !=
           std::end(ending_signals);
}

// Set once at the start; read by the handler.
sigset_t ending_set;
bool caught = false;
bool first_process = false;

// What the handler removes; written only while the signals are held, so never while it runs.
struct unfinished_output {
    int folder = AT_FDCWD;
    const char* name = nullptr;
    int file = -1;
};
volatile sig_atomic_t armed = 0;
unfinished_output unfinished;

extern "C" void remove_unfinished_and_end(int signal_number) {
    struct stat made;
    // A file already given to another user in a sticky folder is taken back first, so that this
    // process may remove it.
    if (armed && fstat(unfinished.file, &made) == 0 &&
        what_holds(unfinished.folder, unfinished.name, made) == holds::this_file &&
        unlinkat(unfinished.folder, unfinished.name, 0) != 0 &&
        (errno == EPERM || errno == EACCES) &&
        fchown(unfinished.file, geteuid(), static_cast<gid_t>(-1)) == 0)
        unlinkat(unfinished.folder, unfinished.name, 0);
    // Ends the process by the same signal, as if it had not been caught: the signal is held while
    // its handler runs, and delivered once it is let through. The first process of a PID
    // namespace would never see it (and some emulators then hang), so it need not try.
    if (!first_process) {
        signal(signal_number, SIG_DFL);
        raise(signal_number);
        sigset_t this_one;
        sigemptyset(&this_one);
        sigaddset(&this_one, signal_number);
        sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
    }
    // Still here where the default action was dropped: ending as a shell reports a process ended
    // by that signal.
    _exit(128 + signal_number);
}

// Has the handler catch every ending signal that has its default action; one call a signal, some
// fifty, so only where a handler is needed. A handler taken over from another is given back.
void catch_ending_signals() {
    if (caught) return;
    caught = true;
    struct sigaction on_signal = {};
    on_signal.sa_handler = remove_unfinished_and_end;
    on_signal.sa_mask = ending_set;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction before;
        if (sigismember(&ending_set, signal_number) == 1 &&
            sigaction(signal_number, &on_signal, &before) == 0 &&
            ((before.sa_flags & SA_SIGINFO) || before.sa_handler != SIG_DFL))
            sigaction(signal_number, &before, nullptr);
    }
}

} // namespace

void prepare_signals(bool first) {
    first_process = first;
    sigemptyset(&ending_set);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (ends_by_default(signal_number)) sigaddset(&ending_set, signal_number);
    // Elsewhere the kernel's default action ends the run, which leaves no unnamed new file behind:
    // the handlers wait until a new file has a name.
    if (first_process) catch_ending_signals();
}

void arm(int folder, const char* name, int file) {
    catch_ending_signals();
    unfinished = {folder, name, file};
    armed = 1;
}

void disarm() {
    armed = 0;
    unfinished = {};
}

signals_held::signals_held() {
    sigprocmask(SIG_BLOCK, &ending_set, &before_);
}

signals_held::~signals_held() {
    if (!kept_) sigprocmask(SIG_SETMASK, &before_, nullptr);
}

bool signals_held::any_came() const {
    sigset_t pending;
    // Unknown counts as come: the run then ends without touching the old output.
    if (sigpending(&pending) != 0) return true;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action;
        if (sigismember(&pending, signal_number) == 1 &&
            sigismember(&ending_set, signal_number) == 1 &&
            sigismember(&before_, signal_number) != 1 &&
            sigaction(signal_number, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
            (action.sa_handler == SIG_DFL || action.sa_handler == remove_unfinished_and_end))
            return true;
    }
    return false;
}

} // namespace zakrilb::posix
