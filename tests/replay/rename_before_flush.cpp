// A negative control for the replay, preloaded into a tool: the flush of a regular file is put
// off until its directory has been flushed, so the new name reaches the disk before the data
// it names. The replay must then find a file a power cut leaves neither old nor new.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// the files whose flush waits, each through a descriptor of our own that outlives the tool's
std::vector<int> waiting;

bool is_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int flush_after_directory(int fd, int (*next)(int)) {
    if (is_regular(fd)) {
        const int kept = dup(fd);
        if (kept < 0) {
            return next(fd);
        }
        waiting.push_back(kept);
        return 0;
    }
    const int status = next(fd);
    if (is_directory(fd)) {
        for (const int kept : waiting) {
            next(kept);
            close(kept);
        }
        waiting.clear();
    }
    return status;
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return flush_after_directory(fd, next);
}

extern "C" int fdatasync(int fd) {
    static const auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return flush_after_directory(fd, next);
}
