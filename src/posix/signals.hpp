// The signals that would end a run: held back while a new file is made, named, put in place or
// removed, and, where a new file has a name during the run, caught so that it is removed first.
#pragma once

#include <csignal>

namespace zakrilb::posix {

// Called once, from prepare_process: learns which signals end the process by default, and as the
// first process of a PID namespace (a container's entry point), which the kernel sends no signal
// whose action is the default, catches them at once.
void prepare_signals(bool first_process);

// The unfinished output that an ending signal removes before the process ends: `name` in
// `folder`, and only while that name still holds `file`. Armed and disarmed only while the
// signals are held; `name` must outlive the arming. Arming catches the ending signals first.
void arm(int folder, const char* name, int file);
void disarm();

// Holds the ending signals back for its lifetime, so that a file is never made, named or removed
// unseen by them.
class signals_held {
  public:
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

    // Whether a signal came that would have ended the process, had it not been held: one that the
    // caller had not held already, and that is neither ignored (nohup; Linux keeps a held signal
    // pending even then) nor left to a handler of another's (a sanitizer's).
    bool any_came() const;
    // Holds them for the rest of the process.
    void keep() { kept_ = true; }

  private:
    sigset_t before_;
    bool kept_ = false;
};

} // namespace zakrilb::posix
