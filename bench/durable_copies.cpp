// The floor under the tools' work on many files, in one process as the tools are: each file
// copied to a new file, flushed to disk and renamed over the old one, with no converting.
//   voxa_bench_durable_copies [--each] FILE...
// The directory is flushed once at the end, or after each rename with --each, as the
// dictionary tools do, which say a letter is done only once it is on disk.
//
// VOXA_FLOOR_FLUSH, set by the build, chooses how the copies reach the disk, so that the
// benchmark can set other ways beside ours (each but the first in batches the size of ours):
//   0  each copy flushed and renamed before the next is written
//   1  a batch written, each copy's write-back started as it is closed, then one flush a copy
//   2  a batch written, then one flush a copy (the write-back starts with the flush)
//   3  a batch written, then one syncfs for the whole file system
//   4  a batch written, each copy's write-back started, waited for, then one flush for the batch
//      (the journal's commit takes every copy's metadata along: a side effect, not a promise)
//   5  the durable work of ours in our order and nothing more: a batch of copies written as new
//      files without a name (O_TMPFILE), each write-back started as it is written, one flush a
//      copy, then for each a name (linkat), the exchange with the old file (RENAME_EXCHANGE)
//      and the removal of the old content's name, and one flush of the directory a batch; the
//      directory is opened once for the run, as ours keep the working directory
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef VOXA_FLOOR_FLUSH
#define VOXA_FLOOR_FLUSH 0
#endif
#ifndef VOXA_BATCH_FILES
#define VOXA_BATCH_FILES 64
#endif

namespace {

constexpr int kFlush = VOXA_FLOOR_FLUSH;
constexpr bool kSameWork = kFlush == 5;
constexpr std::size_t kBatchFiles = kFlush == 0 ? 1 : VOXA_BATCH_FILES;
constexpr unsigned kWaitForWriteback =
    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

bool flush_directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// The directory of path, opened once for the run when all the paths share it, as ours are
// given files of the working directory; -1 on failure.
int directory_of(const std::string& path) {
    static std::string open_name;
    static int open_fd = -1;
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (open_fd < 0 || dir != open_name) {
        if (open_fd >= 0) {
            close(open_fd);
        }
        open_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        open_name = dir;
    }
    return open_fd;
}

// The last part of path, the name in its directory.
std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file without a name in path's directory, to be linked once on disk; -1 on failure.
int unnamed_file_beside(const std::string& path) {
    const int dir = directory_of(path);
    return dir < 0 ? -1 : openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
}

// The copy of path, written and left open; -1 on failure.
int write_copy(const std::string& path, std::vector<char>& buffer) {
    const std::string copy = path + ".copie";
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = kSameWork ? unnamed_file_beside(path)
                              : open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t got; ok && (got = read(in, buffer.data(), buffer.size())) != 0;) {
        ok = got > 0 && write(out, buffer.data(), static_cast<std::size_t>(got)) == got;
    }
    if (ok && (kFlush == 1 || kSameWork)) {
        ok = sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
    }
    if (in >= 0) {
        close(in);
    }
    if (!ok && out >= 0) {
        close(out);
    }
    return ok ? out : -1;
}

// The copy linked as path.copie, exchanged with path, and the old content's name removed.
bool exchange_in_place(const std::string& path, int copy) {
    const int dir = directory_of(path);
    const std::string name = name_of(path);
    const std::string temporary = name + ".copie";
    bool linked = linkat(copy, "", dir, temporary.c_str(), AT_EMPTY_PATH) == 0;
    if (!linked) {
        // without the right to link a descriptor: through its name in /proc
        const std::string proc = "/proc/self/fd/" + std::to_string(copy);
        linked = linkat(AT_FDCWD, proc.c_str(), dir, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    return linked && renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0 &&
           unlinkat(dir, temporary.c_str(), 0) == 0;
}

// The batch's copies on disk, each by the chosen way, then closed and renamed in order.
bool put_in_place(char** paths, const std::vector<int>& copies) {
    bool ok = true;
    if (kSameWork) {
        for (const int copy : copies) {
            ok = ok && fsync(copy) == 0;
        }
        for (std::size_t i = 0; ok && i < copies.size(); ++i) {
            ok = exchange_in_place(paths[i], copies[i]);
        }
        for (const int copy : copies) {
            ok = close(copy) == 0 && ok;
        }
        return ok && fsync(directory_of(paths[0])) == 0;
    }
    if (kFlush == 3) {
        ok = syncfs(copies.front()) == 0;
    } else if (kFlush == 4) {
        for (const int copy : copies) {
            ok = ok && sync_file_range(copy, 0, 0, kWaitForWriteback) == 0;
        }
        ok = ok && fsync(copies.back()) == 0;
    } else {
        for (const int copy : copies) {
            ok = ok && fsync(copy) == 0;
        }
    }
    for (const int copy : copies) {
        ok = close(copy) == 0 && ok;
    }
    for (std::size_t i = 0; ok && i < copies.size(); ++i) {
        ok = rename((std::string(paths[i]) + ".copie").c_str(), paths[i]) == 0;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool each = argc > 1 && std::strcmp(argv[1], "--each") == 0;
    first += each ? 1 : 0;
    std::vector<char> buffer(1 << 20);
    std::vector<int> copies;
    for (int i = first; i < argc; i += static_cast<int>(copies.size())) {
        copies.clear();
        bool ok = true;
        while (ok && copies.size() < kBatchFiles && i + static_cast<int>(copies.size()) < argc) {
            const int copy = write_copy(argv[i + static_cast<int>(copies.size())], buffer);
            ok = copy >= 0;
            if (ok) {
                copies.push_back(copy);
            }
        }
        ok = ok && put_in_place(argv + i, copies) &&
             (!each || flush_directory_of(argv[i + static_cast<int>(copies.size()) - 1]));
        if (!ok) {
            std::fprintf(stderr, "voxa_bench_durable_copies: %s: %s\n", argv[i],
                         std::strerror(errno));
            return 1;
        }
    }
    // the same work has flushed the directory after each batch
    if (!kSameWork && !each && argc > first && !flush_directory_of(argv[argc - 1])) {
        std::perror("voxa_bench_durable_copies");
        return 1;
    }
    return 0;
}
