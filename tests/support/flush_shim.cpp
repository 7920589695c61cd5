// The negative controls that take a flush away, preloaded into a tool; each is this one file
// built with one switch, so that a control cannot drift from its siblings:
//   VOXA_SHIM_NO_FILE_FLUSH        fsync and fdatasync of a regular file do nothing, as if the
//                                  flush before the rename were gone (power-cut checker, replay);
//   VOXA_SHIM_NO_DIRECTORY_FLUSH   the same for a directory, as if the flush after the rename
//                                  were gone (power-cut checker, replay);
//   VOXA_SHIM_IGNORE_DIRECTORY_FLUSH_ERROR
//                                  a directory's flush that fails is taken for one that
//                                  succeeded, as a tool that drops that error would (syscall
//                                  sweep);
//   VOXA_SHIM_FLUSH_FILES_AFTER_DIRECTORY
//                                  a regular file's flush is put off until its directory has
//                                  been flushed, so the new name reaches the disk before the data
//                                  it names (replay).
// The checker, sweep or replay must then find the fault the control plants.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

bool has_type(int fd, mode_t type) {
    struct stat st;
    return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// the files whose flush waits, each through a descriptor of our own that outlives the tool's;
// a batch's files are flushed by several threads at once
[[maybe_unused]] std::vector<int> waiting;
[[maybe_unused]] std::mutex waiting_lock;

[[maybe_unused]] int flush_after_directory(int fd, int (*next)(int)) {
    if (has_type(fd, S_IFREG)) {
        const int kept = dup(fd);
        if (kept < 0) {
            return next(fd);
        }
        const std::lock_guard<std::mutex> guard(waiting_lock);
        waiting.push_back(kept);
        return 0;
    }
    const int status = next(fd);
    if (has_type(fd, S_IFDIR)) {
        const std::lock_guard<std::mutex> guard(waiting_lock);
        for (const int kept : waiting) {
            next(kept);
            close(kept);
        }
        waiting.clear();
    }
    return status;
}

int controlled(int (*next)(int), int fd) {
#if defined(VOXA_SHIM_NO_FILE_FLUSH)
    return has_type(fd, S_IFREG) ? 0 : next(fd);
#elif defined(VOXA_SHIM_NO_DIRECTORY_FLUSH)
    return has_type(fd, S_IFDIR) ? 0 : next(fd);
#elif defined(VOXA_SHIM_IGNORE_DIRECTORY_FLUSH_ERROR)
    const int result = next(fd);
    return result != 0 && has_type(fd, S_IFDIR) ? 0 : result;
#elif defined(VOXA_SHIM_FLUSH_FILES_AFTER_DIRECTORY)
    return flush_after_directory(fd, next);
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
