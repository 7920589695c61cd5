// The record of the new files that exist under a name, and the signals that must clean up after
// them: every signal that would end the run and can be caught (INT, TERM, HUP, PIPE, QUIT, the
// user's and the timers' signals, the real-time ones...) removes those names, then ends the run by
// the signal itself. A new file without a name needs nothing: it goes with the process.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "safefile/posix_host.h"

namespace voxa::host {
namespace {

// Those sent from outside whose default is to end the process. The faults of the program itself
// (SEGV, BUS, FPE, ILL, ABRT, TRAP, SYS) are left to the default and to the sanitizers; a file
// size limit (XFSZ) is ignored, and the break of a lease (IO) has its own handler.
constexpr int kInterruptions[] = {
    SIGINT,    SIGTERM, SIGHUP,    SIGPIPE, SIGQUIT, SIGUSR1,
    SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// Every signal the handler takes: the list above and the real-time ones, which the C library
// numbers only when the program runs.
template <class Visit>
void for_each_interruption(Visit visit) {
    for (int signal : kInterruptions) {
        visit(signal);
    }
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        visit(signal);
    }
#endif
}

// While interruptions are held, the handler only notes the signal, which is acted on when the
// hold ends: no call to the system to hold them, nor to ask whether one waits.
volatile std::sig_atomic_t holds = 0;
volatile std::sig_atomic_t waiting_signal = 0;

// Read by the handler, changed only while interruptions are held.
struct PendingName {
    int dir = -1;
    char name[NAME_MAX + 1] = {};  // "" for a free place
};
PendingName pending_names[kMaxPendingNames];
bool writer_claimed = false;
// Changed only while interruptions are held, as the names are.
char interruption_note[kMaxInterruptionNote];
std::size_t interruption_note_size = 0;

// Removes the named new files, then ends the run by the signal itself: a calling shell loop sees
// that we were interrupted, not that one file failed.
extern "C" void remove_pending_and_die(int signal) {
    for (const PendingName& pending : pending_names) {
        if (pending.name[0] != '\0') {
            unlinkat(pending.dir, pending.name, 0);
        }
    }
    // a closed standard error must not end us by SIGPIPE instead of `signal`
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    for (std::size_t written = 0; written < interruption_note_size;) {
        const ssize_t put =
            write(STDERR_FILENO, interruption_note + written, interruption_note_size - written);
        if (put <= 0 && errno != EINTR) {
            break;  // nothing else can be said now
        }
        written += put > 0 ? static_cast<std::size_t>(put) : 0;
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

extern "C" void on_interruption(int signal) {
    if (holds > 0) {
        waiting_signal = signal;
        return;
    }
    remove_pending_and_die(signal);
}

void install_handlers_once() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    // A file size limit then fails the write, which is reported like a full disk, instead of
    // killing us with the new file left behind; set before anything is reserved or written.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // A SIGIO before our first lease is another's, as later ones may be: it must not end the
    // run. The handler of the leases, once there, takes it instead; one already there stays.
    struct sigaction io = {};
    if (sigaction(SIGIO, nullptr, &io) == 0 && io.sa_handler == SIG_DFL &&
        (io.sa_flags & SA_SIGINFO) == 0) {
        sigaction(SIGIO, &ignore, nullptr);
    }
    struct sigaction action = {};
    action.sa_handler = on_interruption;
    // a signal noted during a hold must not fail the call it came in: a report being written
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for_each_interruption([&](int signal) { sigaddset(&action.sa_mask, signal); });
    for_each_interruption([&](int signal) {
        struct sigaction old = {};
        // a signal ignored by whoever started us (nohup) stays ignored
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            return;
        }
        sigaction(signal, &action, nullptr);
    });
}

}  // namespace

bool claim_writer() {
    install_handlers_once();
    const bool free = !writer_claimed;
    writer_claimed = true;
    return free;
}

void release_writer() {
    writer_claimed = false;
}

void set_interruption_note(const std::string& line) {
    install_handlers_once();
    interruption_note_size = std::min(line.size(), sizeof interruption_note);
    std::memcpy(interruption_note, line.data(), interruption_note_size);
}

bool add_pending_name(const Directory& dir, const std::string& name) {
    if (name.empty() || name.size() > NAME_MAX) {
        return false;
    }
    for (PendingName& pending : pending_names) {
        if (pending.name[0] == '\0') {
            pending.dir = fd_of(dir.handle.get());
            std::memcpy(pending.name, name.c_str(), name.size() + 1);
            return true;
        }
    }
    return false;
}

void remove_pending_name(const Directory& dir, const std::string& name) {
    for (PendingName& pending : pending_names) {
        if (pending.dir == fd_of(dir.handle.get()) && name == pending.name) {
            pending.name[0] = '\0';
            return;
        }
    }
}

bool interruption_waiting() {
    return waiting_signal != 0;
}

void hold_interruptions() {
    holds = holds + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // before what the hold protects
}

void release_interruptions() {
    std::atomic_signal_fence(std::memory_order_seq_cst);  // after what the hold protected
    holds = holds - 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // a signal that comes after this look finds no hold and acts itself
    if (holds == 0 && waiting_signal != 0) {
        remove_pending_and_die(waiting_signal);
    }
}

}  // namespace voxa::host
