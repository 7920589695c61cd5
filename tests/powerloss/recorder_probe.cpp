// Makes each call the recorder must log once, through each name the C library offers for it, in
// the directory given: the recorder's test runs it preloaded and reads the log back.
#undef _FILE_OFFSET_BITS  // the 32-bit-offset names are called too, alongside the 64-bit ones
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Runs one fixed sequence of file calls whose order, offsets and names show up again in the log,
// so a call added, moved or changed here changes the log too. Later steps build on earlier ones:
// the renames use files made by the opens, and the unlinks remove names made by the links. A
// failed check is printed and counted but does not stop the run. The exit status is 0 if all
// checks passed, 1 if one failed, and 2 if the directory could not be entered.
extern "C" int __open_2(const char* path, int flags);
extern "C" int __openat_2(int dir, const char* path, int flags);

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || chdir(argv[1]) != 0) {
        return 2;
    }
    // An O_PATH descriptor serves as the base of the *at calls but cannot be synced, which is why
    // a readable one is opened near the end.
    const int dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int fd = open64("a", O_WRONLY | O_CREAT | O_EXCL, 0600);
    expect(fd >= 0, "open64");
    expect(write(fd, "hello", 5) == 5, "write");
    // The positioned writes leave the file offset at 5, so writev below lands right after "hello"
    // and the file then starts with hXYZoabcd.
    expect(pwrite(fd, "XY", 2, 1) == 2, "pwrite");
    expect(pwrite64(fd, "Z", 1, 3) == 1, "pwrite64");
    char ab[] = "ab";
    char cd[] = "cd";
    const iovec pieces[] = {{ab, 2}, {cd, 2}};
    expect(writev(fd, pieces, 2) == 4, "writev");
    expect(pwritev(fd, pieces, 2, 20) == 4, "pwritev");
    expect(pwritev64(fd, pieces, 1, 30) == 2, "pwritev64");
    // Cuts off the "ab" written at 30; the next call grows the file again by one zero byte, to 29.
    expect(ftruncate(fd, 28) == 0, "ftruncate");
    expect(ftruncate64(fd, 29) == 0, "ftruncate64");
    expect(fallocate(fd, 0, 0, 40) == 0, "fallocate");
    // Reserves space but leaves the size at the 40 set by the call above; posix_fallocate then
    // raises it to 48.
    expect(fallocate64(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0, "fallocate64");
    expect(posix_fallocate(fd, 0, 48) == 0, "posix_fallocate");
    expect(sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0, "sync_file_range");
    expect(fdatasync(fd) == 0, "fdatasync");
    expect(fsync(fd) == 0, "fsync");
    close(fd);

    expect((fd = creat("b", 0600)) >= 0, "creat");
    close(fd);
    expect((fd = creat64("b2", 0600)) >= 0, "creat64");
    close(fd);
    expect((fd = openat(dir, "c", O_WRONLY | O_CREAT | O_TRUNC, 0600)) >= 0, "openat");
    close(fd);
    expect((fd = openat64(dir, "c", O_WRONLY | O_TRUNC)) >= 0, "openat64");
    close(fd);
    expect((fd = open("c", O_RDONLY)) >= 0, "open");
    close(fd);
    expect((fd = __open_2("a", O_RDONLY)) >= 0, "__open_2");
    close(fd);
    expect((fd = __openat_2(dir, "a", O_RDONLY)) >= 0, "__openat_2");
    close(fd);

    expect(rename("b", "b3") == 0, "rename");
    expect(renameat(dir, "c", dir, "c2") == 0, "renameat");
    // Both names must exist for an exchange. Afterwards c2 is the file created as b, which the
    // next two calls move on to d and then e.
    expect(renameat2(dir, "b3", dir, "c2", RENAME_EXCHANGE) == 0, "renameat2 exchange");
    expect(renameat2(dir, "c2", dir, "d", RENAME_NOREPLACE) == 0, "renameat2 noreplace");
    expect(syscall(SYS_renameat2, dir, "d", dir, "e", 0) == 0, "syscall renameat2");

    expect(link("a", "a2") == 0, "link");
    expect(linkat(dir, "a2", dir, "a3", 0) == 0, "linkat");
    const int unnamed = openat(dir, ".", O_TMPFILE | O_WRONLY, 0600);
    expect(unnamed >= 0, "O_TMPFILE");
    expect(write(unnamed, "t", 1) == 1, "write to O_TMPFILE");
    // The file has no name yet, so it is linked through its descriptor's entry in /proc, and
    // AT_SYMLINK_FOLLOW makes the link go to the file, not to that entry.
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed);
    expect(linkat(AT_FDCWD, self.c_str(), dir, "t1", AT_SYMLINK_FOLLOW) == 0, "linkat /proc");
    close(unnamed);
    const int other = openat(dir, ".", O_TMPFILE | O_WRONLY, 0600);
    expect(other >= 0, "O_TMPFILE");
    // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the name is made all the same
    if (linkat(other, "", dir, "t2", AT_EMPTY_PATH) != 0) {
        const std::string path = "/proc/self/fd/" + std::to_string(other);
        expect(linkat(AT_FDCWD, path.c_str(), dir, "t2", AT_SYMLINK_FOLLOW) == 0, "linkat");
    }
    close(other);

    expect(unlink("a2") == 0, "unlink");
    expect(unlinkat(dir, "a3", 0) == 0, "unlinkat");
    const int readable = openat(dir, ".", O_RDONLY | O_DIRECTORY);
    expect(fsync(readable) == 0, "fsync directory");
    expect(syscall(SYS_fsync, readable) == 0, "syscall fsync");
    expect(syncfs(readable) == 0, "syncfs");
    close(readable);
    sync();
    return failures == 0 ? 0 : 1;
}
