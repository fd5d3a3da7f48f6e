// Holding this program's stop signals while a user's command runs in a group of its own. Such a
// group no longer shares this program's (nor the terminal's), so ending this program alone would
// leave the command running. While a hold lasts, SIGINT, SIGTERM, SIGHUP and SIGQUIT are only
// noted; the runner that holds them passes the one taken to the command's group, waits for the
// group to end and kills what is left once a grace is over (a command may catch the signal and go
// on: a shell does when the signal lands while it starts its next command). Only then does this
// program end, as the signal asked: 128 plus its number. The handlers are in place before the
// command starts, so no signal ends this program first.
//
// The daemon watches these signals on its runtime (`interrupt_watch_start`) and carries out its
// own stop: from then on a hold installs no handler and never ends the program, and the runtime's
// stop, however it was asked for, reaches the held runs as a SIGTERM taken
// (`stop_holds_runtime_stopping`), so that the commands they run end and the stop is not held up
// by them. Holds may nest (the outermost one installs and restores the handlers); the handlers are
// process-wide, so in the foreground a hold belongs to a command's one run at a time.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>

namespace tarn::plat {

struct Child;

class StopHold {
public:
    // How long an interrupted command has to end on its own before its group is killed.
    static constexpr std::chrono::seconds kGrace{3};

    StopHold();
    // Hands the handlers back, then ends this program when a stop was taken: one taken before the
    // handlers are given back is in the note, one after meets the handling this program had before.
    ~StopHold();
    StopHold(const StopHold&) = delete;
    StopHold& operator=(const StopHold&) = delete;

    bool active() const { return active_; }
    // Readable once a stop was taken, and from then on: a runner polls it only while `noted` is 0,
    // and then waits `next_due`. -1 for a hold that does nothing (no pipe could be made).
    int descriptor() const;
    // The stop signal taken during the hold, 0 while none.
    static int noted();
    // One turn of a runner's wait: a taken stop goes to the child's group once, and once the grace
    // is over the group is killed (through the guard for a guarded child). Whether a stop was taken.
    bool pass(Child& c);
    // How long a runner may wait before its next `pass` is due; nothing while no stop was taken.
    std::optional<std::chrono::milliseconds> next_due() const;
    // Ends this program as the taken stop asked; nothing when none was taken.
    static void exit_if_stopped();

private:
    bool active_ = false;
    bool outermost_ = false;
    struct sigaction old_[4] {};
    std::optional<std::chrono::steady_clock::time_point> sent_;
    bool killed_ = false;
};

// The runtime watches the stop signals from now on: holds install no handlers and end nothing.
void stop_holds_off();
// The runtime is stopping: every held run, now and later, passes SIGTERM to its command.
void stop_holds_runtime_stopping();

}  // namespace tarn::plat
