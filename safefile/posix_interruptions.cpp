// The one record of a pending replacement, and the signals that must clean up after it: SIGINT,
// SIGTERM, SIGHUP and SIGPIPE remove the new file's name, if it has one, then end the run by the
// signal itself. A file without a name needs nothing: it goes with the process.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>

#include "safefile/posix_host.h"

namespace voxa::host {
namespace {

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Read by the handler, changed only while interruptions are held.
struct PendingRecord {
    bool claimed = false;
    int dir = -1;
    char name[NAME_MAX + 1] = {};  // "" while the new file has no name
};
PendingRecord pending;

// Removes the named new file, then ends the run by the signal itself: a calling shell loop sees
// that we were interrupted, not that one file failed.
extern "C" void remove_pending_and_die(int signal) {
    if (pending.claimed && pending.name[0] != '\0') {
        unlinkat(pending.dir, pending.name, 0);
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
    struct sigaction action = {};
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    for (int signal : kInterruptions) {
        sigaddset(&action.sa_mask, signal);
    }
    for (int signal : kInterruptions) {
        struct sigaction old = {};
        // a signal ignored by whoever started us (nohup) stays ignored
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace

bool claim_pending() {
    install_handlers_once();
    HeldInterruptions saved;
    hold_interruptions(saved);
    const bool free = !pending.claimed;
    pending.claimed = true;
    release_interruptions(saved);
    return free;
}

void name_pending(const Directory& dir, const std::string& name) {
    pending.dir = fd_of(dir.handle.get());
    const std::size_t length = name.size() < NAME_MAX ? name.size() : NAME_MAX;
    std::memcpy(pending.name, name.data(), length);
    pending.name[length] = '\0';
}

void unname_pending() {
    pending.name[0] = '\0';
}

void end_pending() {
    HeldInterruptions saved;
    hold_interruptions(saved);
    pending = PendingRecord{};
    release_interruptions(saved);
}

void hold_interruptions(HeldInterruptions& saved) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kInterruptions) {
        sigaddset(&set, signal);
    }
    sigprocmask(SIG_BLOCK, &set, &saved.mask);
}

void release_interruptions(const HeldInterruptions& saved) {
    sigprocmask(SIG_SETMASK, &saved.mask, nullptr);
}

}  // namespace voxa::host
