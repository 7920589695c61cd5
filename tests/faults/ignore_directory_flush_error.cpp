// A negative control for the system-call sweep, preloaded into a tool: a flush of a directory
// that fails is taken for one that succeeded, as a tool that drops that error would. The sweep
// must then find a file reported done whose directory was not flushed.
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
    const int result = next(fd);
    return result != 0 && is_directory(fd) ? 0 : result;
}

extern "C" int fdatasync(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    const int result = next(fd);
    return result != 0 && is_directory(fd) ? 0 : result;
}
