// A stand-in for the replacement to come, so that the recorder and the model are held to it on a
// real file system before the tools make these calls: each file named is rewritten in upper
// case through an O_TMPFILE file, flushed, given a temporary name (through /proc/self/fd for
// the first file, AT_EMPTY_PATH for the others, where allowed), exchanged with the old file
// (through syscall() for the last one), whose name is then removed, and the directory flushed;
// then "termine." is printed. Where the file system refuses O_TMPFILE or the exchange, the named
// temporary file and a plain rename.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = write(fd, data.data() + done, data.size() - done);
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool read_all(int fd, std::string& data) {
    char block[65536];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        data.append(block, static_cast<std::size_t>(got));
    }
}

// The exchange through the C library, or through syscall() as code for an older one does.
int exchange(int dir, const std::string& from, const std::string& to, bool raw) {
    if (raw) {
        return static_cast<int>(
            syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE));
    }
    return renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE);
}

bool replace(int dir, const std::string& name, bool through_proc, bool raw) {
    const int input = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    std::string content;
    if (input < 0 || !read_all(input, content)) {
        return false;
    }
    close(input);
    for (char& c : content) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string temp = name + ".tmp-Xc21Qz";
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const bool unnamed = fd >= 0;
    if (!unnamed) {
        fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0 || !write_all(fd, content) || ftruncate(fd, static_cast<off_t>(content.size())) ||
        fsync(fd) != 0) {
        return false;
    }
    if (unnamed) {
        int linked = -1;
        if (!through_proc) {
            linked = linkat(fd, "", dir, temp.c_str(), AT_EMPTY_PATH);
        }
        if (linked != 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            linked = linkat(AT_FDCWD, self.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW);
        }
        if (linked != 0) {
            return false;
        }
    }
    close(fd);
    if (exchange(dir, temp, name, raw) == 0) {
        struct stat st;
        if (fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            unlinkat(dir, temp.c_str(), 0) != 0) {
            return false;
        }
    } else if (renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        return false;
    }
    const int readable = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0 || fsync(readable) != 0) {
        return false;
    }
    close(readable);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 1; i < argc; ++i) {
        std::printf("Traitement de %s...", argv[i]);
        std::fflush(stdout);
        if (dir < 0 || !replace(dir, argv[i], i == 1, i == argc - 1)) {
            std::printf("echec (%s)\n", std::strerror(errno));
            return 1;
        }
        std::fputs("termine.\n", stdout);
        std::fflush(stdout);
    }
    return 0;
}
