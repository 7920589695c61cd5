// Preloaded into a program under test: with VOXA_TEST_STOP_BEFORE_RENAME set, the program stops
// itself just before each rename, so that a test can send a signal at exactly that moment and
// then let it go on. The programs themselves know nothing of it.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>

#include <cstdlib>

extern "C" int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    using Renameat = int (*)(int, const char*, int, const char*);
    static const auto real = reinterpret_cast<Renameat>(dlsym(RTLD_NEXT, "renameat"));
    if (std::getenv("VOXA_TEST_STOP_BEFORE_RENAME") != nullptr) {
        raise(SIGSTOP);
    }
    return real(old_dir, old_name, new_dir, new_name);
}
