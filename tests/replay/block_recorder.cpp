// A FUSE file system of two files that records, in order, every block write and every flush a
// loop device over its image makes, so that the states a power cut may leave can be rebuilt:
//
//   voxa_block_recorder BACKING LOG MOUNTPOINT
//
// `image` reads and writes BACKING, served with direct I/O so that no cache of the kernel's
// holds a write back from this process; `marker` takes the test's notes. LOG gets one line
// an operation: "W offset length data_offset" (the bytes at data_offset in LOG.data), "Z offset
// length" (a discarded range, zeros afterwards), "F" (a flush) and "M text" (a marker). One
// thread serves the requests, so the log's order is the order in which they were answered: a
// flush comes after every write the loop device had seen completed before it.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Recorder {
    int backing = -1;
    FILE* log = nullptr;
    FILE* data = nullptr;
    unsigned long long data_size = 0;
    bool failed = false;  // a log that cannot be written: every later request fails
};

Recorder recorder;

constexpr const char* kImage = "/image";
constexpr const char* kMarker = "/marker";

bool logged(const char* format, unsigned long long a, unsigned long long b, unsigned long long c) {
    if (recorder.failed || std::fprintf(recorder.log, format, a, b, c) < 0) {
        recorder.failed = true;
    }
    return !recorder.failed;
}

int get_attributes(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, kImage) == 0) {
        struct stat backing;
        if (fstat(recorder.backing, &backing) != 0) {
            return -errno;
        }
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = backing.st_size;
        return 0;
    }
    if (std::strcmp(path, kMarker) == 0) {
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    for (const char* name : {".", "..", kImage + 1, kMarker + 1}) {
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int open_file(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, kImage) != 0 && std::strcmp(path, kMarker) != 0) {
        return -ENOENT;
    }
    // no page cache of the kernel's between the loop device and the log
    fi->direct_io = 1;
    return 0;
}

int read_file(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (std::strcmp(path, kImage) != 0) {
        return -EACCES;
    }
    const ssize_t done = pread(recorder.backing, buffer, size, offset);
    return done < 0 ? -errno : static_cast<int>(done);
}

int write_file(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info*) {
    if (std::strcmp(path, kMarker) == 0) {
        std::string text(buffer, size);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        if (text.find('\n') != std::string::npos || recorder.failed ||
            std::fprintf(recorder.log, "M %s\n", text.c_str()) < 0) {
            return -EIO;
        }
        return static_cast<int>(size);
    }
    if (std::strcmp(path, kImage) != 0) {
        return -EACCES;
    }
    if (std::fwrite(buffer, 1, size, recorder.data) != size ||
        !logged("W %llu %llu %llu\n", static_cast<unsigned long long>(offset), size,
                recorder.data_size)) {
        recorder.failed = true;
        return -EIO;
    }
    recorder.data_size += size;
    for (size_t done = 0; done < size;) {
        const ssize_t now =
            pwrite(recorder.backing, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (now <= 0) {
            return now < 0 ? -errno : -EIO;
        }
        done += static_cast<size_t>(now);
    }
    return static_cast<int>(size);
}

int flush_file(const char* path, int, fuse_file_info*) {
    if (std::strcmp(path, kImage) != 0) {
        return 0;
    }
    // the backing file need not outlive this machine: only the order is recorded
    return logged("F\n", 0, 0, 0) ? 0 : -EIO;
}

int allocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info*) {
    if (std::strcmp(path, kImage) != 0) {
        return -EACCES;
    }
    // the loop device discards and zeroes ranges with these; anything else is not a block
    // device's operation
    if ((mode & FALLOC_FL_PUNCH_HOLE) == 0 && (mode & FALLOC_FL_ZERO_RANGE) == 0) {
        return -EOPNOTSUPP;
    }
    if (fallocate(recorder.backing, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) !=
        0) {
        return -errno;
    }
    return logged("Z %llu %llu\n", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(length), 0)
               ? 0
               : -EIO;
}

int truncate_file(const char*, off_t, fuse_file_info*) {
    return -EPERM;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: voxa_block_recorder BACKING LOG MOUNTPOINT\n");
        return 2;
    }
    recorder.backing = open(argv[1], O_RDWR | O_CLOEXEC);
    if (recorder.backing < 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    recorder.log = std::fopen(argv[2], "we");
    const std::string data_path = std::string(argv[2]) + ".data";
    recorder.data = std::fopen(data_path.c_str(), "we");
    if (recorder.log == nullptr || recorder.data == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    fuse_operations operations = {};
    operations.getattr = get_attributes;
    operations.readdir = read_directory;
    operations.open = open_file;
    operations.read = read_file;
    operations.write = write_file;
    operations.fsync = flush_file;
    operations.fallocate = allocate;
    operations.truncate = truncate_file;
    // foreground, one thread
    char program[] = "voxa_block_recorder";
    char foreground[] = "-f";
    char single[] = "-s";
    char option[] = "-o";
    char options[] = "fsname=voxa_block_recorder";
    char* fuse_argv[] = {program, foreground, single, option, options, argv[3], nullptr};
    const int status = fuse_main(6, fuse_argv, &operations, nullptr);
    const bool closed = std::fclose(recorder.data) == 0 && std::fclose(recorder.log) == 0;
    if (recorder.failed || !closed) {
        std::fprintf(stderr, "%s: the log could not be written\n", argv[2]);
        return 1;
    }
    return status;
}
