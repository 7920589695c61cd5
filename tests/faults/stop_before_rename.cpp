// Preloaded into a program under test: with VOXA_TEST_STOP_BEFORE_RENAME set, the program stops
// itself just before its first rename or exchange of names, so that a test can send a signal or
// change the files at exactly that moment and then let it go on. The programs themselves know
// nothing of it.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>

#include <cstdlib>

namespace {

// Only the first: a run that swaps names back after a failed check goes on by itself.
void stop_if_asked() {
    static bool stopped = false;
    if (!stopped && std::getenv("VOXA_TEST_STOP_BEFORE_RENAME") != nullptr) {
        stopped = true;
        raise(SIGSTOP);
    }
}

}  // namespace

extern "C" int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name,
                         unsigned flags) {
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
    static const auto real = reinterpret_cast<Renameat2>(dlsym(RTLD_NEXT, "renameat2"));
    stop_if_asked();
    return real(old_dir, old_name, new_dir, new_name, flags);
}

extern "C" int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    using Renameat = int (*)(int, const char*, int, const char*);
    static const auto real = reinterpret_cast<Renameat>(dlsym(RTLD_NEXT, "renameat"));
    stop_if_asked();
    return real(old_dir, old_name, new_dir, new_name);
}
