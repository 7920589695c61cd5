// The programs on the file systems word lists are kept on: disks (ext4, XFS, Btrfs), memory and
// container layers (tmpfs, overlayfs), and the USB sticks and Windows disks reached through FUSE
// (FAT, NTFS, exFAT). Each test mounts a small image of its own, as root, and undoes the mount
// however it ends; without root or a way to mount, the tests are skipped and say why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "case_label.h"
#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

using testing::PrintTo;

namespace fs = std::filesystem;

// What a file system stores of a file beyond its content, as these tests find it.
struct Stores {
    bool mode = false;
    bool owner = false;
    bool acl = false;    // a POSIX ACL entry for a named user
    bool xattr = false;  // an extended attribute in the user namespace
    bool symlinks = false;
};

enum class Mounting {
    loop,        // a kernel file system on a loop device holding the image
    fuse_image,  // a FUSE program that takes the image itself
    fuse_block,  // a FUSE program that wants a block device: the image on a loop device
    tmpfs,
    overlay,  // a read-only lower layer, with the files, under a writable upper one
};

struct FileSystem {
    const char* label;
    Mounting mounting;
    std::vector<std::string> make;   // the mkfs command; the image comes last
    unsigned image_mib;              // the smallest size the mkfs accepts, or what the test needs
    std::vector<std::string> mount;  // the kernel type, or the FUSE command before source and dir
    Stores stores;
};

constexpr Stores kEverything = {true, true, true, true, true};

const FileSystem kFileSystems[] = {
    {"ext4", Mounting::loop, {"mkfs.ext4", "-q", "-F", "-m", "0"}, 32, {"ext4"}, kEverything},
    {"XFS", Mounting::loop, {"mkfs.xfs", "-q", "-f"}, 320, {"xfs"}, kEverything},
    {"Btrfs", Mounting::loop, {"mkfs.btrfs", "-q", "-f"}, 128, {"btrfs"}, kEverything},
    {"tmpfs", Mounting::tmpfs, {}, 16, {}, kEverything},
    {"overlayfs", Mounting::overlay, {}, 16, {}, kEverything},
    // every file shows as root's with mode 0700, whatever is asked
    {"FAT", Mounting::fuse_image, {"mkfs.vfat"}, 16, {"fusefat", "-o", "rw+"}, {}},
    // without the permissions option every file is root's with mode 0777; streams serve as
    // extended attributes, reparse points as symbolic links
    {"NTFS",
     Mounting::fuse_image,
     {"mkntfs", "-F", "-Q"},
     16,
     {"ntfs-3g"},
     {.xattr = true, .symlinks = true}},
    {"exFAT", Mounting::fuse_block, {"mkfs.exfat"}, 16, {"mount.exfat-fuse"}, {}},
};

// Runs a tool of the machine, mkfs or losetup; stdout and stderr come back for the messages.
ProgramResult host(const std::vector<std::string>& words) {
    ProgramRun run;
    run.program = host_program_path(words[0]);
    run.args.assign(words.begin() + 1, words.end());
    run.no_input = true;
    run.host_program = true;
    return run_program(run);
}

// The mounts and loop devices of one test, undone in reverse order when it ends, passed or
// failed: a busy mount is detached lazily, a loop device freed once its mount is gone.
class MountStack {
  public:
    MountStack() = default;
    ~MountStack() { undo(); }
    MountStack(const MountStack&) = delete;
    MountStack& operator=(const MountStack&) = delete;

    void mounted(const std::string& dir) { steps_.push_back({dir, ""}); }
    void attached(const std::string& loop_device) { steps_.push_back({"", loop_device}); }
    // Unmounts the last mount, which must be `dir`.
    void unmount_last(const std::string& dir) {
        if (!steps_.empty() && steps_.back().dir == dir) {
            unmount(dir);
            steps_.pop_back();
        }
    }
    void undo() {
        while (!steps_.empty()) {
            const Step step = steps_.back();
            steps_.pop_back();
            if (!step.dir.empty()) {
                unmount(step.dir);
            } else {
                host({"losetup", "-d", step.loop_device});
            }
        }
    }

  private:
    struct Step {
        std::string dir;
        std::string loop_device;
    };
    static void unmount(const std::string& dir) {
        sync();  // a FUSE daemon writes back what it holds before it goes
        if (umount2(dir.c_str(), 0) != 0) {
            umount2(dir.c_str(), MNT_DETACH);
        }
    }
    std::vector<Step> steps_;
};

// Fills the volume that holds `dir` until about `room` bytes are left: reserved at once where
// the file system can, then in plain writes, which every one takes, to the last block.
void fill_volume(const std::string& dir, off_t room) {
    const std::string path = dir + "/remplissage";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    struct statvfs volume = {};
    ASSERT_EQ(fstatvfs(fd, &volume), 0);
    const off_t free_bytes = static_cast<off_t>(volume.f_bavail) * volume.f_frsize;
    constexpr off_t kWrittenTail = 4 * kMiB;
    off_t size = 0;
    if (free_bytes > room + kWrittenTail &&
        fallocate(fd, 0, 0, free_bytes - room - kWrittenTail) == 0) {
        size = free_bytes - room - kWrittenTail;
    }
    const std::string zeros(64 * kKiB, '\0');
    ASSERT_EQ(lseek(fd, size, SEEK_SET), size);
    for (ssize_t done; (done = write(fd, zeros.data(), zeros.size())) > 0;) {
        size += done;
    }
    // the end is ENOSPC, but EPERM from fusefat: the programs must tell a full volume either way
    fsync(fd);
    ASSERT_GT(size, room) << "the volume was nearly full before";
    ASSERT_EQ(ftruncate(fd, size - room), 0) << std::strerror(errno);
    fsync(fd);
    syncfs(fd);  // Btrfs gives freed space back at the end of a transaction
    close(fd);
}

// A file made anew with this content. fusefat cannot write a file past its first cluster once
// it has been truncated: nothing here rewrites a file in place.
void put(const std::string& path, const std::string& content) {
    unlink(path.c_str());
    write_file(path, content);
    chmod(path.c_str(), 0666);
}

class FileSystemMatrix : public ::testing::TestWithParam<FileSystem> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a file system needs root";
        }
        const FileSystem& file_system = GetParam();
        std::vector<std::string> needed;
        if (!file_system.make.empty()) {
            needed.push_back(file_system.make.front());
        }
        if (file_system.mounting == Mounting::fuse_image ||
            file_system.mounting == Mounting::fuse_block) {
            needed.push_back(file_system.mount.front());
        }
        if (file_system.mounting == Mounting::loop ||
            file_system.mounting == Mounting::fuse_block) {
            needed.push_back("losetup");
        }
        for (const std::string& program : needed) {
            if (host_program_path(program).empty()) {
                return cannot_mount(program + " is not installed");
            }
        }
        dir_ = scratch_ / "volume";
        fs::create_directories(dir_);
        switch (file_system.mounting) {
            case Mounting::loop:
            case Mounting::fuse_image:
            case Mounting::fuse_block:
                return mount_image(file_system);
            case Mounting::tmpfs:
                return mount_kernel("tmpfs", "tmpfs", dir_, size_option(file_system));
            case Mounting::overlay:
                return mount_overlay(file_system);
        }
    }

    // Called once the files are in place, before the programs run. An overlay's files go down
    // into its lower layer, which becomes read-only, as a container's image is.
    void seal() {
        if (GetParam().mounting != Mounting::overlay) {
            return;
        }
        mounts_.unmount_last(dir_);
        const std::string base = scratch_ / "couches";
        for (const std::string& name : list_dir(base + "/upper")) {
            ASSERT_EQ(rename((base + "/upper/" + name).c_str(), (base + "/lower/" + name).c_str()),
                      0)
                << name << ": " << std::strerror(errno);
        }
        mount_kernel("", base + "/lower", base + "/lower", "", MS_BIND);
        mount_kernel("", "", base + "/lower", "", MS_REMOUNT | MS_BIND | MS_RDONLY);
        mount_layers(base);
    }

    const std::string& dir() const { return dir_; }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

  private:
    void cannot_mount(const std::string& reason) {
        // CI asks for every file system: there a mount that fails is a failure, not a skip
        if (std::getenv("VOXA_REQUIRE_MOUNTS") != nullptr) {
            FAIL() << GetParam().label << ": " << reason;
        }
        GTEST_SKIP() << GetParam().label << " cannot be mounted here: " << reason;
    }

    static std::string size_option(const FileSystem& file_system) {
        return "size=" + std::to_string(file_system.image_mib) + "m";
    }

    void mount_kernel(const std::string& type, const std::string& source, const std::string& dir,
                      const std::string& options, unsigned long flags = 0) {
        if (mount(source.c_str(), dir.c_str(), type.empty() ? nullptr : type.c_str(), flags,
                  options.empty() ? nullptr : options.c_str()) != 0) {
            return cannot_mount("mount " + type + " " + options + " on " + dir + ": " +
                                std::strerror(errno));
        }
        if (!(flags & MS_REMOUNT)) {
            mounts_.mounted(dir);
        }
    }

    void mount_image(const FileSystem& file_system) {
        const std::string image = scratch_ / "image";
        {
            const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, static_cast<off_t>(file_system.image_mib * kMiB)), 0);
            close(fd);
        }
        std::vector<std::string> make = file_system.make;
        make.push_back(image);
        if (const ProgramResult made = host(make); made.exit_status != 0) {
            return cannot_mount(joined(make) + ": " + made.out + made.err);
        }
        std::string source = image;
        if (file_system.mounting != Mounting::fuse_image) {
            const ProgramResult loop = host({"losetup", "--find", "--show", image});
            if (loop.exit_status != 0) {
                return cannot_mount("no loop device: " + loop.err);
            }
            source = loop.out.substr(0, loop.out.find('\n'));
            mounts_.attached(source);
        }
        if (file_system.mounting == Mounting::loop) {
            return mount_kernel(file_system.mount.front(), source, dir_, "");
        }
        std::vector<std::string> command = file_system.mount;
        command.insert(command.end(), {source, dir_});
        const ProgramResult mounted = host(command);
        if (mounted.exit_status != 0) {
            return cannot_mount(joined(command) + ": " + mounted.out + mounted.err);
        }
        mounts_.mounted(dir_);
    }

    void mount_overlay(const FileSystem& file_system) {
        const std::string base = scratch_ / "couches";
        fs::create_directories(base);
        mount_kernel("tmpfs", "tmpfs", base, size_option(file_system));
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const char* layer : {"lower", "upper", "work"}) {
            fs::create_directories(base + "/" + layer);
        }
        mount_layers(base);
    }

    void mount_layers(const std::string& base) {
        mount_kernel(
            "overlay", "overlay", dir_,
            "lowerdir=" + base + "/lower,upperdir=" + base + "/upper,workdir=" + base + "/work");
    }

    ScratchDir scratch_;
    MountStack mounts_;  // after scratch_, so it is undone first
    std::string dir_;
};

// --- a change within the second --------------------------------------------------------------

// Another program writes as many bytes within the second the file was read in: where the clock
// counts whole seconds (FAT, exFAT) neither time of the file moves, and only its content tells.
// The converter sees the change and keeps it. Tried until one write falls within the second.
TEST_P(FileSystemMatrix, ASameSizeChangeWithinTheSecondIsKept) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    const bool coarse_clock =
        std::string(GetParam().label) == "FAT" || std::string(GetParam().label) == "exFAT";
    const std::string path = at("texte.txt");
    const std::string theirs = "CAF\x82 CR\x8aME\r\n";
    bool unseen_by_the_times = false;
    for (int attempt = 0; attempt < 5 && !unseen_by_the_times; ++attempt) {
        put(path, "caf\x82 cr\x8ame\r\n");
        if (attempt == 0) {
            seal();
            ASSERT_FALSE(HasFatalFailure() || IsSkipped());
        }
        struct stat before = {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        ProgramRun run;
        run.program = kDos2lat;
        run.args = {path};
        run.no_input = true;
        // no lease, as for another user's file: the file's times and content alone tell
        run.env.emplace_back("VOXA_TEST_NO_LEASE", "1");
        ChildProgram child(stopping_before_flush(run));
        wait_until_stopped(child.pid());
        struct stat after = {};
        std::thread writer([&] {
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0) << std::strerror(errno);
            EXPECT_EQ(pwrite(fd, theirs.data(), theirs.size(), 0),
                      static_cast<ssize_t>(theirs.size()));
            close(fd);
            EXPECT_EQ(stat(path.c_str(), &after), 0);
        });
        usleep(100 * 1000);
        child.send(SIGCONT);
        writer.join();
        const ProgramResult result = child.wait().result;
        unseen_by_the_times = after.st_size == before.st_size &&
                              after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                              after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                              after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                              after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
        EXPECT_EQ(result.exit_status, 1) << result.out;
        EXPECT_EQ(result.out, "Traitement de " + path + "...Fichier " + path +
                                  " a change pendant le traitement, laisse intact !\n");
        EXPECT_EQ(read_file(path), theirs);
        EXPECT_EQ(temp_files(at("")), std::vector<std::string>{});
    }
    if (coarse_clock) {
        EXPECT_TRUE(unseen_by_the_times) << "no write fell within the second: nothing proven";
    }
}

// --- another writer in our named new file ---------------------------------------------------

// Where the file system keeps no owner or mode (FAT, exFAT, NTFS through FUSE), anyone may open
// the named new file while it waits to take its place: what another program writes into it
// there, as many bytes or more, is never put in place, and the run says why.
TEST_P(FileSystemMatrix, BytesWrittenIntoTheNamedNewFileAreNotPutInPlace) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    const std::string label = GetParam().label;
    if (label != "FAT" && label != "exFAT" && label != "NTFS") {
        GTEST_SKIP() << label << " keeps the new file open to no one but us";
    }
    const std::string path = at("texte.txt");
    const std::string text = "caf\x82 cr\x8ame\r\n";
    put(path, text);
    seal();
    ASSERT_FALSE(HasFatalFailure() || IsSkipped());
    for (const std::string theirs : {"CAFE CREME\n", "CAFE CREME ET CROISSANT\n"}) {
        SCOPED_TRACE(theirs);
        put(path, text);
        ProgramRun run;
        run.program = kDos2lat;
        run.args = {path};
        run.no_input = true;
        ChildProgram child(stopping_before_flush(run));
        wait_until_stopped(child.pid());
        const std::vector<std::string> named = temp_files(at(""));
        ASSERT_EQ(named.size(), 1u);
        const int fd = open(at(named[0]).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(pwrite(fd, theirs.data(), theirs.size(), 0), static_cast<ssize_t>(theirs.size()));
        close(fd);
        child.send(SIGCONT);
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.exit_status, 1) << result.out;
        EXPECT_EQ(result.out, "Traitement de " + path + "...Impossible de remplacer le Fichier " +
                                  path +
                                  ", laisse intact ! (nouveau fichier modifie par un autre "
                                  "programme)\n");
        EXPECT_EQ(read_file(path), text);
        EXPECT_EQ(temp_files(at("")), std::vector<std::string>{});
    }
}

// A line that streamed into the new file and is then dropped cuts the file short: where the
// new file is read back before it takes its place, that cut is ours, not another writer's.
TEST_P(FileSystemMatrix, ALineDroppedAfterItStreamedOutIsPutInPlace) {
    WordList words(at("lexique"));
    // longer than the output buffer: most of it has reached the new file when the digit comes
    const std::string long_line(3 * kMiB, 'x');
    const std::string before = "mot\r\n" + long_line + "7\r\nfin\r\n";
    put(words.path('m'), before);
    seal();
    ASSERT_FALSE(HasFatalFailure() || IsSkipped());
    const ProgramResult result = run_program(dictionary_run(kNumstrip, words.dir()));
    if (std::string(GetParam().label) == "FAT") {
        // fusefat does not cut a file short: what it keeps past the cut is never put in place
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err,
                  "Impossible de remplacer fichier " + words.path('m') + ", il reste intact !\n");
        EXPECT_TRUE(read_file(words.path('m')) == before) << "m.dic is not what it was";
    } else {
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_TRUE(read_file(words.path('m')) == "mot\nfin\n") << "m.dic is not what it should be";
    }
    EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
}

// Without a lease, another program rewrites as many bytes through a handle it holds, just before
// the rename (after the last look) or just after it, when the file read has lost its name: the
// file read, still open, is looked at once more after the rename. Where names are swapped the
// change is kept; where the file read is renamed over (the FUSE ones) it is told.
TEST_P(FileSystemMatrix, ASameSizeChangeAroundTheRenameIsKeptOrTold) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    struct Step {
        const char* label;
        ProgramRun (*stopping)(ProgramRun);
    };
    const Step steps[] = {{"BeforeTheRename", stopping_before_rename},
                          {"AfterTheRename", stopping_after_rename}};
    const std::string label = GetParam().label;
    const bool renamed_over = label == "FAT" || label == "exFAT" || label == "NTFS";
    const std::string path = at("texte.txt");
    const std::string theirs = "CAF\x82 CR\x8aME\r\n";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        put(path, "caf\x82 cr\x8ame\r\n");
        if (&step == steps) {
            seal();
            ASSERT_FALSE(HasFatalFailure() || IsSkipped());
        }
        const int handle = open(path.c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(handle, 0) << std::strerror(errno);
        ProgramRun run;
        run.program = kDos2lat;
        run.args = {path};
        run.no_input = true;
        run.env.emplace_back("VOXA_TEST_NO_LEASE", "1");
        ChildProgram child(step.stopping(run));
        wait_until_stopped(child.pid());
        const std::string handle_path = "/proc/self/fd/" + std::to_string(handle);
        const int fd = open(handle_path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(pwrite(fd, theirs.data(), theirs.size(), 0), static_cast<ssize_t>(theirs.size()));
        close(fd);
        child.send(SIGCONT);
        const ProgramResult result = child.wait().result;
        close(handle);
        EXPECT_EQ(result.exit_status, 1) << result.out;
        if (renamed_over) {
            EXPECT_EQ(result.out, "Traitement de " + path + "...Fichier " + path +
                                      " remplace malgre tout ! (fichier utilise par un autre "
                                      "programme)\n");
            EXPECT_EQ(read_file(path), "caf\xe9 cr\xe8me\n");
        } else {
            EXPECT_EQ(result.out, "Traitement de " + path + "...Fichier " + path +
                                      " a change pendant le traitement, laisse intact !\n");
            EXPECT_EQ(read_file(path), theirs);
        }
        EXPECT_EQ(temp_files(at("")), std::vector<std::string>{});
    }
}

// --- the close of the file read ------------------------------------------------------------

// Where names cannot be swapped (the FUSE file systems), the file read is renamed over. Another
// user who waits for its close to put her own file under the name must find the tool's file in
// place already: hers then stays. Tried many times, and counted.
TEST_P(FileSystemMatrix, AFileRenamedInAtTheCloseOfTheOneReadStays) {
    const std::string label = GetParam().label;
    if (label != "FAT" && label != "exFAT" && label != "NTFS") {
        GTEST_SKIP() << label << " swaps the names: no rename to race";
    }
    const std::string path = at("texte.txt");
    const std::string hers = at("sienne.txt");
    put(path, "caf\x82\r\n");
    seal();
    ASSERT_FALSE(HasFatalFailure() || IsSkipped());
    constexpr int kTries = 20;
    int lost = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        put(path, "caf\x82\r\n");
        put(hers, "le sien\n");
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE), 0);
        std::thread racer([&] {
            alignas(inotify_event) char event[sizeof(inotify_event) + 256];
            if (read(watch, event, sizeof event) > 0) {
                rename(hers.c_str(), path.c_str());
            }
        });
        ProgramRun run;
        run.program = kDos2lat;
        run.args = {path};
        run.no_input = true;
        const ProgramResult result = run_program(run);
        // the racer is woken by this close if the run gave none
        const int own = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (own >= 0) {
            close(own);
        }
        racer.join();
        close(watch);
        EXPECT_EQ(result.exit_status, 0) << result.out;
        if (read_file(path) != "le sien\n") {
            ++lost;
        }
        unlink(hers.c_str());
    }
    EXPECT_EQ(lost, 0) << "her file was replaced " << lost << " times in " << kTries;
}

// --- every program rewrites in place ------------------------------------------------------

TEST_P(FileSystemMatrix, EveryProgramRewritesInPlace) {
    WordList words(at("lexique"));
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        put(words.path(letter),
            word_list_text(letter == 'm' ? 300 * kKiB : 2 * kKiB, static_cast<unsigned>(letter)));
    }
    const std::string text_path = at("texte.txt");
    const std::string ibm_text = text_to_convert(Direction::dos2lat, 200 * kKiB, 99);
    put(text_path, ibm_text);
    seal();
    ASSERT_FALSE(HasFatalFailure() || IsSkipped());

    struct ToolStep {
        const std::string* program;
        std::optional<LineRule> rule;  // headmark's frame is checked by its own tests
    };
    for (const ToolStep& step : {ToolStep{&kUnremark, LineRule::drop_comments_and_empty},
                                 ToolStep{&kNumstrip, LineRule::drop_digits_and_tabs},
                                 ToolStep{&kHeadmark, std::nullopt}}) {
        const Letters before = words.snapshot();
        const ProgramResult result = run_program(dictionary_run(*step.program, words.dir()));
        EXPECT_EQ(result.exit_status, 0) << *step.program << ": " << result.err;
        EXPECT_EQ(result.err, "") << *step.program;
        EXPECT_TRUE(result.out.ends_with("Hop, j'ai fini.\n")) << *step.program;
        if (result.exit_status != 0) {
            continue;  // what a failure leaves is the business of the tests below
        }
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            const std::string after = words.read(letter);
            if (step.rule) {
                EXPECT_TRUE(after == dictionary_output(before[letter - 'a'], *step.rule))
                    << *step.program << " " << words.path(letter);
            } else {
                // the frame's comment lines around the same entries
                EXPECT_TRUE(
                    dictionary_output(after, LineRule::drop_comments_and_empty) ==
                    dictionary_output(before[letter - 'a'], LineRule::drop_comments_and_empty))
                    << *step.program << " " << words.path(letter);
                EXPECT_TRUE(after.starts_with("#")) << words.path(letter);
            }
        }
        EXPECT_EQ(list_dir(words.dir()).size(), 26u) << *step.program << " left files behind";
    }

    std::string expected = ibm_text;
    for (const auto& [program, direction] :
         {std::pair{&kDos2lat, Direction::dos2lat}, std::pair{&kLat2dos, Direction::lat2dos}}) {
        ProgramRun run;
        run.program = *program;
        run.args = {text_path};
        run.no_input = true;
        const ProgramResult result = run_program(run);
        expected = converted(expected, direction);
        EXPECT_EQ(result.exit_status, 0) << *program;
        EXPECT_EQ(result.out, "Traitement de " + text_path + "...termine.\n") << *program;
        EXPECT_TRUE(read_file(text_path) == expected) << *program;
    }
    EXPECT_EQ(temp_files(dir()), std::vector<std::string>{});
}

// --- a full volume ------------------------------------------------------------------------

// Room for the small files and their temporary copies, not for the large one.
constexpr off_t kRoomLeft = 192 * kKiB;

TEST_P(FileSystemMatrix, AFullVolumeLosesNothing) {
    WordList words(at("lexique"));
    put(words.path('m'), word_list_text(1 * kMiB, 13));  // keeps far more than the room left
    const std::string small = at("petit.txt");
    const std::string large = at("grand.txt");
    put(small, "\x82t\x82\r\n");
    put(large, word_list_text(1 * kMiB, 14));
    seal();
    ASSERT_FALSE(HasFatalFailure() || IsSkipped());
    fill_volume(dir(), kRoomLeft);
    ASSERT_FALSE(HasFatalFailure());

    const Letters before = words.snapshot();
    const ProgramResult result = run_program(dictionary_run(kUnremark, words.dir()));
    EXPECT_EQ(result.exit_status, 1);
    // the letter that found the volume full, at the large letter at the latest
    const std::string prefix = "Plus de place sur le disque pour fichier " + words.dir() + "/";
    const std::string suffix = ".dic, il reste intact !\n";
    ASSERT_TRUE(result.err.starts_with(prefix) && result.err.ends_with(suffix) &&
                result.err.size() == prefix.size() + 1 + suffix.size())
        << result.err;
    const char failed = result.err[prefix.size()];
    EXPECT_LE(failed, 'm');
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        const std::string& old = before[letter - 'a'];
        EXPECT_TRUE(
            words.read(letter) ==
            (letter < failed ? dictionary_output(old, LineRule::drop_comments_and_empty) : old))
            << words.path(letter) << (letter < failed ? " is not done" : " was changed");
    }
    EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});

    // the last name first: the small file fits, the large one does not
    const std::string large_before = read_file(large);
    const ProgramResult converted_run = run_program(converter_run({large, small}));
    EXPECT_EQ(converted_run.exit_status, 1);
    EXPECT_EQ(converted_run.out, "Traitement de " + small + "...termine.\nTraitement de " + large +
                                     "...Plus de place sur le disque, Fichier " + large +
                                     " laisse intact !\n");
    EXPECT_EQ(read_file(small), "\xe9t\xe9\n");
    EXPECT_TRUE(read_file(large) == large_before) << large << " was changed";
    EXPECT_EQ(temp_files(dir()), std::vector<std::string>{});
}

// --- symbolic links -----------------------------------------------------------------------

TEST_P(FileSystemMatrix, ASymbolicLinkStaysALink) {
    const FileSystem& file_system = GetParam();
    WordList words(at("lexique"));
    fs::create_directories(at("ailleurs"));
    const std::string real_letter = at("ailleurs/k.dic");
    put(real_letter, "# note\r\nkmot\r\n");
    fs::remove(words.path('k'));
    const bool linked = symlink("../ailleurs/k.dic", words.path('k').c_str()) == 0;
    EXPECT_EQ(linked, file_system.stores.symlinks) << std::strerror(errno);
    if (!linked) {
        GTEST_SKIP() << file_system.label << " has no symbolic links";
    }
    const std::string real_text = at("ailleurs/vrai.txt");
    const std::string text_link = at("lien.txt");
    put(real_text, "\x82t\x82\r\n");
    ASSERT_EQ(symlink("ailleurs/vrai.txt", text_link.c_str()), 0);
    seal();
    ASSERT_FALSE(HasFatalFailure() || IsSkipped());

    const ProgramResult result = run_program(dictionary_run(kUnremark, words.dir()));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(fs::read_symlink(words.path('k')), "../ailleurs/k.dic");
    EXPECT_EQ(read_file(real_letter), "kmot\n");

    EXPECT_EQ(run_program(converter_run({text_link})).out,
              "Traitement de " + text_link + "...termine.\n");
    EXPECT_EQ(fs::read_symlink(text_link), "ailleurs/vrai.txt");
    EXPECT_EQ(read_file(real_text), "\xe9t\xe9\n");
    EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
    EXPECT_EQ(temp_files(at("ailleurs")), std::vector<std::string>{});
}

// --- what is kept of a file ---------------------------------------------------------------

constexpr const char* kAclName = "system.posix_acl_access";
constexpr const char* kXattrName = "user.voxa.origine";

// A file's mode, owner, ACL and extended attribute, as far as its file system stores them.
struct Attributes {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::string acl;  // the ACL in the kernel's form, empty without one
    std::string xattr;

    bool operator==(const Attributes&) const = default;
};

std::string xattr_of(const std::string& path, const char* name) {
    std::string value(4096, '\0');
    const ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
    value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return value;
}

Attributes attributes_of(const std::string& path) {
    Attributes attributes;
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    attributes.mode = st.st_mode & 07777;
    attributes.owner = st.st_uid;
    attributes.group = st.st_gid;
    attributes.acl = xattr_of(path, kAclName);
    attributes.xattr = xattr_of(path, kXattrName);
    return attributes;
}

void PrintTo(const Attributes& a, std::ostream* os) {
    *os << "mode " << std::oct << a.mode << std::dec << ", owner " << a.owner << ":" << a.group
        << ", ACL of " << a.acl.size() << " bytes, xattr \"" << a.xattr << "\"";
}

constexpr mode_t kAskedMode = 0640;
constexpr uid_t kAskedOwner = 1234;
constexpr gid_t kAskedGroup = 1235;
const std::string kAskedXattr = "lexique";

// Asks for a mode, an owner, an ACL entry and an extended attribute; returns what was stored.
Stores give_attributes(const std::string& path) {
    // each may be refused: what the file system keeps is read back below
    chmod(path.c_str(), kAskedMode);
    if (chown(path.c_str(), kAskedOwner, kAskedGroup) != 0) {
        // the owner of every file is the mount's
    }
    host({"setfacl", "-m", "u:1236:r", path});
    setxattr(path.c_str(), kXattrName, kAskedXattr.data(), kAskedXattr.size(), 0);
    const Attributes given = attributes_of(path);
    Stores stored;
    stored.mode = given.mode == kAskedMode;
    stored.owner = given.owner == kAskedOwner && given.group == kAskedGroup;
    stored.acl = !given.acl.empty();
    stored.xattr = given.xattr == kAskedXattr;
    return stored;
}

TEST_P(FileSystemMatrix, KeepsWhatTheFileSystemStores) {
    const FileSystem& file_system = GetParam();
    WordList words(at("lexique"));
    const std::string text_path = at("texte.txt");
    put(text_path, "\x82t\x82\r\n");
    const std::vector<std::string> files = {words.path('k'), text_path};
    // without it no ACL is given: the rest is checked all the same, then the test says it skipped
    const bool can_give_acl = !host_program_path("setfacl").empty();
    for (const std::string& path : files) {
        const Stores stored = give_attributes(path);
        EXPECT_EQ(stored.mode, file_system.stores.mode) << path;
        EXPECT_EQ(stored.owner, file_system.stores.owner) << path;
        if (can_give_acl) {
            EXPECT_EQ(stored.acl, file_system.stores.acl) << path;
        }
        EXPECT_EQ(stored.xattr, file_system.stores.xattr) << path;
    }
    seal();
    ASSERT_FALSE(HasFatalFailure() || IsSkipped());
    std::vector<Attributes> before;
    for (const std::string& path : files) {
        before.push_back(attributes_of(path));
    }

    const ProgramResult result = run_program(dictionary_run(kUnremark, words.dir()));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(words.read('k'), "kmot\n");
    EXPECT_EQ(run_program(converter_run({text_path})).out,
              "Traitement de " + text_path + "...termine.\n");
    EXPECT_EQ(read_file(text_path), "\xe9t\xe9\n");

    for (std::size_t i = 0; i < files.size(); ++i) {
        const Attributes after = attributes_of(files[i]);
        EXPECT_EQ(after, before[i]) << files[i];
        // where a mode cannot be given the new file keeps the one it was made with
        EXPECT_EQ(after.mode & ~before[i].mode, 0u) << files[i] << ": access was widened";
    }
    if (!can_give_acl) {
        GTEST_SKIP() << "setfacl is not installed (Debian package acl): all but the ACL checked";
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FileSystemMatrix, ::testing::ValuesIn(kFileSystems),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace voxa::testing
