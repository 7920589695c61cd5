// A negative control for the power-cut checker, preloaded before the recorder: fsync and
// fdatasync of a directory do nothing, as if the flush after the rename were gone. The checker
// must then find a file reported done that a power cut leaves old.
#include <dlfcn.h>
#include <sys/stat.h>

namespace {

bool is_directory(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return is_directory(fd) ? 0 : next(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return is_directory(fd) ? 0 : next(fd);
}
