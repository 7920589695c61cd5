// The floor under the tools' work on many files, in one process as the tools are: each file
// copied to a new file, flushed to disk and renamed over the old one, with no converting.
//   voxa_bench_durable_copies [--each] FILE...
// The directory is flushed once at the end, or after each rename with --each, as the
// dictionary tools do, which say a letter is done only once it is on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

bool copy_durably(const std::string& path, std::vector<char>& buffer) {
    const std::string copy = path + ".copie";
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t got; ok && (got = read(in, buffer.data(), buffer.size())) != 0;) {
        ok = got > 0 && write(out, buffer.data(), static_cast<std::size_t>(got)) == got;
    }
    ok = ok && fsync(out) == 0;
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        ok = close(out) == 0 && ok;
    }
    return ok && rename(copy.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool each = argc > 1 && std::strcmp(argv[1], "--each") == 0;
    first += each ? 1 : 0;
    std::vector<char> buffer(1 << 20);
    for (int i = first; i < argc; ++i) {
        if (!copy_durably(argv[i], buffer) || (each && !flush_directory_of(argv[i]))) {
            std::fprintf(stderr, "voxa_bench_durable_copies: %s: %s\n", argv[i],
                         std::strerror(errno));
            return 1;
        }
    }
    if (!each && argc > first && !flush_directory_of(argv[argc - 1])) {
        std::perror("voxa_bench_durable_copies");
        return 1;
    }
    return 0;
}
