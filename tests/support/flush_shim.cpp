// The negative controls that take a flush away, preloaded into a tool; each is this one file
// built with one switch, so that a control cannot drift from its siblings:
//   VOXA_SHIM_NO_FILE_FLUSH        fsync and fdatasync of a regular file do nothing, as if the
//                                  flush before the rename were gone (power-cut checker, replay);
//   VOXA_SHIM_NO_DIRECTORY_FLUSH   the same for a directory, as if the flush after the rename
//                                  were gone (power-cut checker, replay);
//   VOXA_SHIM_IGNORE_DIRECTORY_FLUSH_ERROR
//                                  a directory's flush that fails is taken for one that
//                                  succeeded, as a tool that drops that error would (syscall
//                                  sweep).
// The checker or sweep must then find the fault the control plants.
#include <dlfcn.h>
#include <sys/stat.h>

namespace {

bool has_type(int fd, mode_t type) {
    struct stat st;
    return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

int controlled(int (*next)(int), int fd) {
#if defined(VOXA_SHIM_NO_FILE_FLUSH)
    return has_type(fd, S_IFREG) ? 0 : next(fd);
#elif defined(VOXA_SHIM_NO_DIRECTORY_FLUSH)
    return has_type(fd, S_IFDIR) ? 0 : next(fd);
#elif defined(VOXA_SHIM_IGNORE_DIRECTORY_FLUSH_ERROR)
    const int result = next(fd);
    return result != 0 && has_type(fd, S_IFDIR) ? 0 : result;
#else
#error "the flush shim is built with one of its switches"
#endif
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return controlled(next, fd);
}

extern "C" int fdatasync(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return controlled(next, fd);
}
