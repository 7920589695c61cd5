// A negative control for the power-cut checker, preloaded before the recorder: fsync and
// fdatasync of a regular file do nothing, as if the flush before the rename were gone. The
// checker must then find a file that a power cut leaves neither old nor new.
#include <dlfcn.h>
#include <sys/stat.h>

namespace {

bool is_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return is_regular(fd) ? 0 : next(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return is_regular(fd) ? 0 : next(fd);
}
