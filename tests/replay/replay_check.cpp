// Runs one tool, unmodified, on a real file system (ext4, XFS or Btrfs) on a loop device whose
// image sits on voxa_block_recorder, which logs every block write and flush; then rebuilds the
// images a power cut may leave, mounts each (the file system replays its journal as after a
// real cut), checks every file against what the tool had said by then, and checks the volume.
//
//   voxa_replay_check --file-system ext4|ext4-journal|xfs|btrfs --tool dos2lat_batch|
//                     lat2dos_large|unremark --program PATH --recorder PATH [--words DIR]
//                     [--preload LIB] [--expect-failure] [--seed N] [--extra N] [--state N]
//                     [--replay DIR] [--keep]
//
// The states are numbered: first the image as of each flush, with every write after it lost,
// then --extra states drawn with --seed among the writes between two flushes (a prefix, all but
// one, any subset). A failing state keeps the recording and prints the command that checks that
// state alone again (--replay DIR --state N). --preload puts a negative control before the
// program; --expect-failure passes only if a state fails. Exit status: 0 passed, 1 failed, 77
// skipped (no root, FUSE, loop devices or mkfs here).
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "crash_model.h"
#include "program_runner.h"
#include "tool_run.h"

extern char** environ;

namespace voxa::replay {
namespace {

using powerloss::CommandLine;
using powerloss::environment_without;
using powerloss::files_done;
using powerloss::letters_done;
using powerloss::make_absolute;
using powerloss::null_ended;
using powerloss::read_command_line;
using powerloss::read_whole;
using powerloss::text_of;
using powerloss::write_all;
using testing::host_program_path;
using testing::joined;

constexpr int kSkipped = 77;
constexpr unsigned long long kMiB = 1024 * 1024;

struct FileSystem {
    const char* name;
    const char* type;           // for mount(2)
    const char* mount_options;  // the same for the recorded run and every state
    std::vector<std::string> make;
    std::vector<std::string> check;  // read-only; the device comes last
    unsigned small_mib;
    unsigned large_mib;  // room for a file past the batch's limit, old and new
};

const FileSystem kFileSystems[] = {
    {"ext4", "ext4", "", {"mkfs.ext4", "-q", "-F", "-b", "4096"}, {"e2fsck", "-f", "-n"}, 64, 160},
    {"ext4-journal",
     "ext4",
     "data=journal",
     {"mkfs.ext4", "-q", "-F", "-b", "4096", "-J", "size=32"},
     {"e2fsck", "-f", "-n"},
     128,
     192},
    {"xfs", "xfs", "nouuid", {"mkfs.xfs", "-q", "-f"}, {"xfs_repair", "-n"}, 320, 320},
    {"btrfs", "btrfs", "", {"mkfs.btrfs", "-q", "-f"}, {"btrfs", "check", "--readonly"}, 128, 256},
};

struct Arguments {
    const FileSystem* file_system = nullptr;
    std::string tool;  // the workload
    std::string program;
    std::string recorder;
    std::string words;
    std::string preload;
    std::string replay;  // a kept recording
    bool expect_failure = false;
    bool keep = false;
    unsigned long long seed = 1;
    std::size_t extra = 40;
    long long state = -1;
};

// The options read here rather than by read_command_line.
bool take_option(Arguments& args, const std::string& name, const std::string& value) {
    if (name == "--file-system") {
        for (const FileSystem& file_system : kFileSystems) {
            if (value == file_system.name) {
                args.file_system = &file_system;
            }
        }
    } else if (name == "--seed") {
        args.seed = std::stoull(value);
    } else if (name == "--extra") {
        args.extra = std::stoul(value);
    } else if (name == "--state") {
        args.state = std::stoll(value);
    } else {
        return false;
    }
    return true;
}

bool parse_arguments(int argc, char** argv, Arguments& args) {
    const CommandLine<Arguments> line = {
        .flags = {{"--keep", &Arguments::keep}, {"--expect-failure", &Arguments::expect_failure}},
        .words = {{"--tool", &Arguments::tool},
                  {"--program", &Arguments::program},
                  {"--recorder", &Arguments::recorder},
                  {"--words", &Arguments::words},
                  {"--preload", &Arguments::preload},
                  {"--replay", &Arguments::replay}},
        .other = take_option,
    };
    if (!read_command_line(argc, argv, line, args)) {
        return false;
    }
    // the tool starts in the volume it works on
    make_absolute({&args.program, &args.recorder, &args.words, &args.preload});
    const bool known_tool =
        args.tool == "dos2lat_batch" || args.tool == "lat2dos_large" || args.tool == "unremark";
    return args.file_system != nullptr && known_tool &&
           (!args.replay.empty() || (!args.program.empty() && !args.recorder.empty()));
}

// Runs a program of the machine; its standard output and error come back in `output`.
int run_host(const std::vector<std::string>& words, std::string* output = nullptr) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& word : copy) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(pipe_fds[0]);
    if (output != nullptr) {
        *output = text;
    }
    int status = 0;
    if (started != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// What holds a loop device, a mount or a process of ours: made empty, never copied, since only
// one may undo it.
struct Unique {
    Unique() = default;
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
};

// A loop device of ours, freed when it goes; never one found attached already.
class LoopDevice : Unique {
  public:
    ~LoopDevice() { detach(); }
    bool attach(const std::string& image, bool direct_io, std::string& error) {
        std::vector<std::string> words = {"losetup", "--find", "--show"};
        if (direct_io) {
            words.push_back("--direct-io=on");
        }
        words.push_back(image);
        std::string out;
        if (run_host(words, &out) != 0 || out.rfind("/dev/", 0) != 0) {
            error = "no loop device for " + image + ": " + out;
            return false;
        }
        device_ = out.substr(0, out.find('\n'));
        return true;
    }
    void detach() {
        if (!device_.empty()) {
            run_host({"losetup", "--detach", device_});
            device_.clear();
        }
    }
    const std::string& device() const { return device_; }

  private:
    std::string device_;
};

// A mount of ours, undone when it goes (lazily if it is still busy).
class Mount : Unique {
  public:
    ~Mount() { unmount(); }
    bool mount(const std::string& source, const std::string& dir, const char* type,
               const char* options, unsigned long flags, std::string& error) {
        if (::mount(source.c_str(), dir.c_str(), type, flags,
                    options != nullptr && *options != '\0' ? options : nullptr) != 0) {
            error = "mount " + std::string(type) + " " + source + " on " + dir + ": " +
                    std::strerror(errno);
            return false;
        }
        dir_ = dir;
        return true;
    }
    bool unmount() {
        if (dir_.empty()) {
            return true;
        }
        bool clean = false;
        for (int attempt = 0; attempt < 50 && !clean; ++attempt) {
            clean = umount2(dir_.c_str(), 0) == 0;
            if (!clean && errno != EBUSY) {
                break;
            }
            if (!clean) {
                usleep(100 * 1000);
            }
        }
        if (!clean) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
        dir_.clear();
        return clean;
    }

  private:
    std::string dir_;
};

// The recorder's process and FUSE mount.
class Recorder : Unique {
  public:
    ~Recorder() { stop(); }
    bool start(const std::string& program, const std::string& backing, const std::string& log,
               const std::string& dir, std::string& error) {
        std::vector<std::string> words = {program, backing, log, dir};
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            error = "cannot start " + program;
            pid_ = -1;
            return false;
        }
        dir_ = dir;
        // ready once the image shows through the mount
        const std::string image = dir + "/image";
        for (int waited = 0; waited < 600; ++waited) {
            struct stat st;
            if (stat(image.c_str(), &st) == 0) {
                return true;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error = "the recorder ended before its mount was made";
                return false;
            }
            usleep(50 * 1000);
        }
        error = "the recorder's mount did not appear";
        return false;
    }
    // True when the recorder ended well, its log complete.
    bool stop() {
        if (pid_ < 0) {
            return true;
        }
        if (umount2(dir_.c_str(), 0) != 0) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
        int status = 0;
        for (int waited = 0; waited < 600; ++waited) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            usleep(50 * 1000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return false;
    }

  private:
    pid_t pid_ = -1;
    std::string dir_;
};

// A copy that keeps the holes: images are mostly empty.
bool copy_image(const std::string& from, const std::string& to, std::string& error) {
    // a new file: a loop device still held by a lazy unmount keeps the one before
    unlink(to.c_str());
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st;
    bool done = in >= 0 && out >= 0 && fstat(in, &st) == 0 && ftruncate(out, st.st_size) == 0;
    for (off_t at = 0; done && at < st.st_size;) {
        const off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            break;  // nothing but a hole to the end
        }
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) {
            hole = st.st_size;
        }
        for (off_t from_at = data, to_at = data; from_at < hole;) {
            const ssize_t copied = copy_file_range(in, &from_at, out, &to_at,
                                                   static_cast<std::size_t>(hole - from_at), 0);
            if (copied <= 0) {
                done = false;
                break;
            }
        }
        at = hole;
    }
    if (!done) {
        error = "cannot copy " + from + " to " + to + ": " + std::strerror(errno);
    }
    if (in >= 0) {
        close(in);
    }
    if (out >= 0 && close(out) != 0) {
        done = false;
    }
    return done;
}

bool make_image(const FileSystem& file_system, const std::string& image, unsigned mib,
                std::string& error) {
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(mib * kMiB)) != 0) {
        error = "cannot make " + image + ": " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    close(fd);
    std::vector<std::string> words = file_system.make;
    words.push_back(image);
    std::string out;
    if (run_host(words, &out) != 0) {
        error = joined(words) + ": " + out;
        return false;
    }
    return true;
}

// One file the fixture puts in place, with what it is given beyond its content.
struct FixtureFile {
    std::string name;
    std::string content;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string acl;  // setfacl -m text, or empty
};

struct Fixture {
    std::vector<FixtureFile> files;
    std::vector<std::string> args;  // the converter's file arguments
    bool dictionary = false;
};

bool fixture_of(const Arguments& args, Fixture& fixture, std::string& error) {
    if (args.tool == "unremark") {
        if (args.words.empty()) {
            error = "--words is needed for unremark";
            return false;
        }
        fixture.dictionary = true;
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            const std::string name = std::string(1, letter) + ".dic";
            const std::string content = read_whole(args.words + "/" + name);
            if (content.empty()) {
                error = "cannot read " + args.words + "/" + name;
                return false;
            }
            fixture.files.push_back({name, content, 4242, 4343, letter == 'b' ? 0600u : 0644u,
                                     letter == 'a' ? "u:4444:rw" : ""});
        }
        fixture.files.push_back({"lisez-moi.txt", "Liste de mots\r\n", 0, 0, 0644, ""});
        return true;
    }
    const bool to_latin = args.tool == "dos2lat_batch";
    const std::string letter =
        to_latin ? "Ch\x82re amie,\r\n\x88t\x82 \x85 No\x89l.\r\n" : "Ch\xe8re amie,\nNo\xebl.\n";
    fixture.files.push_back({"lettre.txt", letter, 4242, 4343, 0640, ""});
    if (to_latin) {
        fixture.files.push_back(
            {"mots.txt", text_of(300 * 1024 + 123, true, 1), 0, 0, 0664, "u:4444:rw"});
        fixture.files.push_back({"vide.txt", "", 0, 0, 0644, ""});
        fixture.files.push_back({"notes.txt", text_of(9000, true, 3), 4242, 4242, 0600, ""});
    } else {
        // just past the batch's 32 MiB, so it is converted and put in place alone
        fixture.files.push_back(
            {"gros.txt", text_of(32 * kMiB + 64 * 1024, false, 2), 4242, 4343, 0644, "u:4444:r"});
    }
    fixture.files.push_back({"court.txt", to_latin ? "fin\r\n" : "fin\n", 0, 0, 0600, ""});
    for (const FixtureFile& file : fixture.files) {
        fixture.args.push_back(file.name);
    }
    fixture.files.push_back({"garde.txt", "ne pas toucher\n", 0, 0, 0644, ""});
    return true;
}

bool put_fixture(const Fixture& fixture, const std::string& dir, std::string& error) {
    for (const FixtureFile& file : fixture.files) {
        const std::string path = dir + "/" + file.name;
        if (!write_all(path, file.content) || chown(path.c_str(), file.owner, file.group) != 0 ||
            chmod(path.c_str(), file.mode) != 0) {
            error = "cannot make " + path + ": " + std::strerror(errno);
            return false;
        }
        std::string out;
        if (!file.acl.empty() && run_host({"setfacl", "-m", file.acl, path}, &out) != 0) {
            error = "setfacl -m " + file.acl + " " + path + ": " + out;
            return false;
        }
    }
    return true;
}

// What a file of the volume holds, as the check compares it.
struct FileState {
    std::string content;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::string acl;  // the raw system.posix_acl_access, or empty
    bool operator==(const FileState&) const = default;
};

using Snapshot = std::map<std::string, FileState>;

bool snapshot_of(const std::string& dir, Snapshot& snapshot, std::string& error) {
    std::string listing;
    if (run_host({"ls", "-A1", dir}, &listing) != 0) {
        error = "cannot list " + dir + ": " + listing;
        return false;
    }
    std::istringstream names(listing);
    for (std::string name; std::getline(names, name);) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode) && name == "lost+found") {
            continue;
        }
        FileState file;
        file.owner = st.st_uid;
        file.group = st.st_gid;
        file.mode = st.st_mode;
        if (S_ISREG(st.st_mode)) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                error = path + ": " + std::strerror(errno);
                return false;
            }
            char buffer[1 << 16];
            for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
                file.content.append(buffer, static_cast<std::size_t>(got));
            }
            close(fd);
            char acl[4096];
            const ssize_t size = getxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
            if (size > 0) {
                file.acl.assign(acl, static_cast<std::size_t>(size));
            }
        }
        snapshot[name] = std::move(file);
    }
    return true;
}

// A crash leaves `<name>.tmp-XXXXXX` between the link and the exchange, or after the exchange
// before the old content is removed: a whole copy of one of the two, which the README names.
// Once the file is reported done its directory was flushed after that removal: none is left.
bool explained_stray(const std::string& name, const FileState& file, const Snapshot& before,
                     const Snapshot& after, const std::set<std::string>& done) {
    const std::size_t mark = name.rfind(".tmp-");
    if (mark == std::string::npos || name.size() != mark + 5 + 6) {
        return false;
    }
    const std::string target = name.substr(0, mark);
    if (done.count(target) != 0) {
        return false;
    }
    const auto old_file = before.find(target);
    const auto new_file = after.find(target);
    return old_file != before.end() && new_file != after.end() &&
           (file.content == old_file->second.content || file.content == new_file->second.content);
}

std::string describe(const std::string& content) {
    return std::to_string(content.size()) + " bytes";
}

// Every file old or new, new once reported done, with its owner, mode and access list; no name
// the run does not explain. Empty when the state keeps the promise.
std::string broken_promise(const Snapshot& state, const Snapshot& before, const Snapshot& after,
                           const std::set<std::string>& done) {
    std::string report;
    for (const auto& [name, old_file] : before) {
        const auto found = state.find(name);
        if (found == state.end()) {
            report += "  " + name + " is gone\n";
            continue;
        }
        const FileState& file = found->second;
        const std::string& new_content = after.at(name).content;
        if (file.content != old_file.content && file.content != new_content) {
            report += "  " + name + " is neither old (" + describe(old_file.content) +
                      ") nor new (" + describe(new_content) + "): " + describe(file.content) + "\n";
        } else if (done.count(name) != 0 && file.content != new_content) {
            report += "  " + name + " was reported done but is old\n";
        }
        if (file.owner != old_file.owner || file.group != old_file.group ||
            file.mode != old_file.mode || file.acl != old_file.acl) {
            char text[160];
            std::snprintf(text, sizeof text, "%u:%u %o (was %u:%u %o)", file.owner, file.group,
                          file.mode, old_file.owner, old_file.group, old_file.mode);
            report += "  " + name + " has owner, mode or access list " + text +
                      (file.acl != old_file.acl ? ", its access list changed" : "") + "\n";
        }
    }
    for (const auto& [name, file] : state) {
        if (before.count(name) == 0 && !explained_stray(name, file, before, after, done)) {
            report += "  " + name + " is a stray (" + describe(file.content) + ")\n";
        }
    }
    return report;
}

// One line of the recorder's log.
struct Entry {
    char kind = 'F';  // W, Z, F, M
    unsigned long long offset = 0;
    unsigned long long length = 0;
    unsigned long long data_offset = 0;
    std::size_t output_size = 0;  // for a marker: bytes of output the tool had printed
};

bool read_log(const std::string& path, std::vector<Entry>& log, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Entry entry;
        words >> entry.kind;
        if (entry.kind == 'W') {
            words >> entry.offset >> entry.length >> entry.data_offset;
        } else if (entry.kind == 'Z') {
            words >> entry.offset >> entry.length;
        } else if (entry.kind == 'M') {
            words >> entry.output_size;
        } else if (entry.kind != 'F') {
            words.setstate(std::ios::failbit);
        }
        if (!words) {
            error = path + ": a line the recorder does not write: " + line;
            return false;
        }
        log.push_back(entry);
    }
    return true;
}

// The writes between two flushes, by their places in the log, and the output printed before
// the flush that ends them: a cut just before that flush may keep any of those writes.
struct Epoch {
    std::vector<std::size_t> writes;
    std::size_t output_size = 0;
};

std::vector<Epoch> epochs_of(const std::vector<Entry>& log) {
    std::vector<Epoch> epochs(1);
    std::size_t output_size = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind == 'F') {
            epochs.back().output_size = output_size;
            epochs.emplace_back();
        } else if (log[i].kind == 'M') {
            output_size = log[i].output_size;
        } else {
            epochs.back().writes.push_back(i);
        }
    }
    epochs.back().output_size = output_size;
    return epochs;
}

// A crash state: every write of the epochs before `epoch`, and `kept` of that one's.
struct CrashState {
    std::size_t epoch = 0;
    std::vector<std::size_t> kept;  // indices into the epoch's writes
    std::string kind;
};

CrashState prefix_state(std::size_t epoch, std::size_t length, std::size_t count) {
    CrashState state{epoch, {}, ""};
    for (std::size_t w = 0; w < length; ++w) {
        state.kept.push_back(w);
    }
    state.kind = "the first " + std::to_string(length) + " of " + std::to_string(count) +
                 " writes after a flush";
    return state;
}

CrashState dropped_state(std::size_t epoch, std::size_t dropped, std::size_t count) {
    CrashState state{epoch, {}, ""};
    for (std::size_t w = 0; w < count; ++w) {
        if (w != dropped) {
            state.kept.push_back(w);
        }
    }
    state.kind = "all but write " + std::to_string(dropped + 1) + " of " + std::to_string(count) +
                 " after a flush";
    return state;
}

// The flushes' images, then `extra` states among the writes between two flushes: every prefix
// and every one write dropped where they fit in `extra`, else a seeded sample of them; and
// seeded random subsets for the rest. Each state once, none a flush's image again (no write of
// the epoch kept, or all).
std::vector<CrashState> states_of(const std::vector<Epoch>& epochs, unsigned long long seed,
                                  std::size_t extra) {
    std::vector<CrashState> states;
    for (std::size_t k = 0; k < epochs.size(); ++k) {
        // with no write after a flush, the next flush's state is the same image, seen later
        if (!epochs[k].writes.empty() || k + 1 == epochs.size()) {
            states.push_back({k, {}, "as of a flush"});
        }
    }
    std::vector<std::size_t> reordering;  // epochs with two writes or more
    std::vector<CrashState> ordered;      // the prefixes and the single drops
    for (std::size_t k = 0; k < epochs.size(); ++k) {
        const std::size_t count = epochs[k].writes.size();
        if (count < 2) {
            continue;
        }
        reordering.push_back(k);
        for (std::size_t length = 1; length < count; ++length) {
            ordered.push_back(prefix_state(k, length, count));
        }
        // dropping the last write is the longest prefix
        for (std::size_t dropped = 0; dropped + 1 < count; ++dropped) {
            ordered.push_back(dropped_state(k, dropped, count));
        }
    }
    std::mt19937_64 random(seed);
    if (ordered.size() > extra) {
        std::shuffle(ordered.begin(), ordered.end(), random);
        ordered.resize(extra - extra / 3);
    }
    std::set<std::pair<std::size_t, std::vector<std::size_t>>> drawn;
    for (CrashState& state : ordered) {
        if (drawn.insert({state.epoch, state.kept}).second) {
            states.push_back(std::move(state));
        }
    }
    // small epochs have few subsets: the draws are bounded
    for (std::size_t i = 0; drawn.size() < extra && !reordering.empty() && i < 8 * extra; ++i) {
        CrashState state{reordering[random() % reordering.size()], {}, ""};
        const std::size_t count = epochs[state.epoch].writes.size();
        for (std::size_t w = 0; w < count; ++w) {
            if (random() % 2 == 0) {
                state.kept.push_back(w);
            }
        }
        state.kind = "a random " + std::to_string(state.kept.size()) + " of " +
                     std::to_string(count) + " writes after a flush";
        if (!state.kept.empty() && state.kept.size() < count &&
            drawn.insert({state.epoch, state.kept}).second) {
            states.push_back(std::move(state));
        }
    }
    return states;
}

bool apply(const Entry& entry, int image, int data, std::vector<char>& buffer) {
    if (entry.kind == 'Z') {
        return fallocate(image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                         static_cast<off_t>(entry.offset), static_cast<off_t>(entry.length)) == 0;
    }
    buffer.resize(entry.length);
    return pread(data, buffer.data(), entry.length, static_cast<off_t>(entry.data_offset)) ==
               static_cast<ssize_t>(entry.length) &&
           pwrite(image, buffer.data(), entry.length, static_cast<off_t>(entry.offset)) ==
               static_cast<ssize_t>(entry.length);
}

bool build_state(const std::string& dir, const std::vector<Entry>& log,
                 const std::vector<Epoch>& epochs, const CrashState& state,
                 const std::string& image, std::string& error) {
    if (!copy_image(dir + "/base.img", image, error)) {
        return false;
    }
    const int out = open(image.c_str(), O_WRONLY | O_CLOEXEC);
    const int data = open((dir + "/log.data").c_str(), O_RDONLY | O_CLOEXEC);
    bool done = out >= 0 && data >= 0;
    std::vector<char> buffer;
    for (std::size_t k = 0; done && k < state.epoch; ++k) {
        for (std::size_t w : epochs[k].writes) {
            done = done && apply(log[w], out, data, buffer);
        }
    }
    for (std::size_t w : state.kept) {
        done = done && apply(log[epochs[state.epoch].writes[w]], out, data, buffer);
    }
    if (!done) {
        error = "cannot build " + image + ": " + std::strerror(errno);
    }
    if (data >= 0) {
        close(data);
    }
    if (out >= 0 && close(out) != 0) {
        done = false;
    }
    return done;
}

// Mounts an image, takes what its volume holds, unmounts it and checks the file system.
// `recover` mounts it writable, so that the journal is replayed as after a real power cut.
bool read_image(const FileSystem& file_system, const std::string& image, const std::string& dir,
                bool recover, Snapshot& snapshot, std::string& error) {
    LoopDevice loop;
    if (!loop.attach(image, false, error)) {
        return false;
    }
    {
        Mount mounted;
        if (!mounted.mount(loop.device(), dir, file_system.type, file_system.mount_options,
                           recover ? 0 : MS_RDONLY, error)) {
            error = "unmountable: " + error;
            return false;
        }
        if (!snapshot_of(dir, snapshot, error)) {
            return false;
        }
        if (!mounted.unmount()) {
            error = "cannot unmount " + dir;
            return false;
        }
    }
    std::vector<std::string> words = file_system.check;
    words.push_back(loop.device());
    std::string out;
    if (run_host(words, &out) != 0) {
        error = "the file system check fails: " + joined(words) + "\n" + out;
        return false;
    }
    return true;
}

int skip(const std::string& reason) {
    // CI asks for every file system: there a replay that cannot run is a failure
    if (std::getenv("VOXA_REQUIRE_MOUNTS") != nullptr) {
        std::cout << "cannot replay here: " << reason << "\n";
        return 1;
    }
    std::cout << "skipped: " << reason << "\n";
    return kSkipped;
}

// Why this machine cannot run the replay, or empty.
std::string missing_means(const FileSystem& file_system) {
    if (geteuid() != 0) {
        return "mounting file systems and loop devices needs root";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        return "no FUSE here (/dev/fuse)";
    }
    if (access("/dev/loop-control", R_OK | W_OK) != 0) {
        return "no loop devices here (/dev/loop-control)";
    }
    for (const std::string& program : {std::string("losetup"), file_system.make.front(),
                                       file_system.check.front(), std::string("setfacl")}) {
        if (host_program_path(program).empty()) {
            return program + " is not installed";
        }
    }
    return "";
}

// Runs the tool on its volume, noting in the recorder's log how far its output had got each
// time a line of it came.
int run_tool(const Arguments& args, const Fixture& fixture, const std::string& volume,
             const std::string& marker_path, const std::string& scratch, std::string& output,
             std::string& error) {
    const int marker = open(marker_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (marker < 0 || !write_all(scratch + "/in.txt", fixture.dictionary ? "o\n" : "")) {
        error = "cannot open " + marker_path + ": " + std::strerror(errno);
        return -1;
    }
    std::vector<std::string> env = environment_without({"LD_PRELOAD", "VOXA", "ASAN_OPTIONS"});
    if (!args.preload.empty()) {
        env.push_back("LD_PRELOAD=" + args.preload);
        // the sanitizers' runtime would refuse to come after a preloaded library
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    if (fixture.dictionary) {
        env.push_back("VOXA=" + volume);
    }
    const std::vector<char*> envp = null_ended(env);
    std::vector<std::string> words = {args.program};
    words.insert(words.end(), fixture.args.begin(), fixture.args.end());
    const std::vector<char*> argv = null_ended(words);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        close(marker);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string in = scratch + "/in.txt";
    const std::string err = scratch + "/err.txt";
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, volume.c_str());
    pid_t pid = -1;
    const int started =
        posix_spawn(&pid, args.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::size_t marked = 0;
    bool marks_written = true;
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        if (got <= 0) {
            continue;
        }
        output.append(buffer, static_cast<std::size_t>(got));
        const std::size_t lines = output.rfind('\n') + 1;  // 0 when there is none
        if (lines > marked) {
            marked = lines;
            const std::string note = std::to_string(marked) + "\n";
            marks_written = marks_written && pwrite(marker, note.data(), note.size(), 0) ==
                                                 static_cast<ssize_t>(note.size());
        }
    }
    close(pipe_fds[0]);
    close(marker);
    int status = 0;
    if (started != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        error = args.program + " did not run or died by a signal";
        return -1;
    }
    if (!marks_written) {
        error = "the recorder took no marker";
        return -1;
    }
    return WEXITSTATUS(status);
}

// Records a run: the fixture on a fresh volume (base.img), then the tool on that volume through
// the recorder (log, log.data; live.img is the image the run ends with; out.txt its output).
bool record(const Arguments& args, const Fixture& fixture, const std::string& scratch,
            std::string& error) {
    const FileSystem& file_system = *args.file_system;
    const unsigned mib =
        args.tool == "lat2dos_large" ? file_system.large_mib : file_system.small_mib;
    const std::string base = scratch + "/base.img";
    const std::string volume = scratch + "/volume";
    const std::string fuse_dir = scratch + "/fuse";
    if (mkdir(volume.c_str(), 0700) != 0 || mkdir(fuse_dir.c_str(), 0700) != 0) {
        error = "cannot make the mount points in " + scratch + ": " + std::strerror(errno);
        return false;
    }
    if (!make_image(file_system, base, mib, error)) {
        return false;
    }
    {
        LoopDevice loop;
        Mount mounted;
        if (!loop.attach(base, false, error) ||
            !mounted.mount(loop.device(), volume, file_system.type, file_system.mount_options, 0,
                           error) ||
            !put_fixture(fixture, volume, error)) {
            return false;
        }
        if (!mounted.unmount()) {
            error = "cannot unmount " + volume;
            return false;
        }
    }
    if (!copy_image(base, scratch + "/live.img", error)) {
        return false;
    }
    Recorder recorder;
    if (!recorder.start(args.recorder, scratch + "/live.img", scratch + "/log", fuse_dir, error)) {
        return false;
    }
    std::string output;
    {
        LoopDevice loop;
        Mount mounted;
        // direct I/O: every write of the loop device reaches the recorder as it is made
        if (!loop.attach(fuse_dir + "/image", true, error) ||
            !mounted.mount(loop.device(), volume, file_system.type, file_system.mount_options, 0,
                           error)) {
            return false;
        }
        const int status =
            run_tool(args, fixture, volume, fuse_dir + "/marker", scratch, output, error);
        if (status != 0) {
            error += "the tool ended with status " + std::to_string(status) + "\n" + output +
                     read_whole(scratch + "/err.txt");
            return false;
        }
        if (!mounted.unmount()) {
            error = "cannot unmount " + volume;
            return false;
        }
    }
    if (!recorder.stop()) {
        error = "the recorder did not end well; its log is not whole";
        return false;
    }
    if (!write_all(scratch + "/out.txt", output)) {
        error = "cannot write " + scratch + "/out.txt";
        return false;
    }
    return true;
}

int check(const Arguments& args) {
    const FileSystem& file_system = *args.file_system;
    if (const std::string reason = missing_means(file_system); !reason.empty()) {
        return skip(reason);
    }
    Fixture fixture;
    fixture.dictionary = args.tool == "unremark";
    std::string error;
    if (args.replay.empty() && !fixture_of(args, fixture, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    std::string scratch = args.replay;
    bool keep = args.keep || !args.replay.empty();
    if (scratch.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        scratch =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/voxa-replay-XXXXXX";
        if (mkdtemp(scratch.data()) == nullptr) {
            std::cerr << "cannot make a scratch directory\n";
            return 1;
        }
    }
    struct Cleanup {
        const std::string& dir;
        const bool& keep;
        ~Cleanup() {
            if (keep) {
                std::cout << "kept " << dir << "\n";
            } else {
                run_host({"rm", "-rf", dir});
            }
        }
    } cleanup{scratch, keep};
    const auto began = std::chrono::steady_clock::now();
    if (args.replay.empty() && !record(args, fixture, scratch, error)) {
        // a machine without what the recording needs is told from a broken one by the message
        if (error.rfind("mount ", 0) == 0 || error.find("no loop device") != std::string::npos) {
            return skip(error);
        }
        std::cerr << file_system.name << " " << args.tool << ": " << error << "\n";
        return 1;
    }
    const std::string look = scratch + "/look";
    if (mkdir(look.c_str(), 0700) != 0 && errno != EEXIST) {
        std::cerr << "cannot make " << look << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    Snapshot before;
    Snapshot after;
    // on copies: even a read-only mount may write (XFS rewrites its log and superblock)
    const std::string copy = scratch + "/state.img";
    if (!copy_image(scratch + "/base.img", copy, error) ||
        !read_image(file_system, copy, look, false, before, error) ||
        !copy_image(scratch + "/live.img", copy, error) ||
        !read_image(file_system, copy, look, false, after, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    const std::string output = read_whole(scratch + "/out.txt");
    std::vector<Entry> log;
    if (!read_log(scratch + "/log", log, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    const std::vector<Epoch> epochs = epochs_of(log);
    const std::vector<CrashState> states = states_of(epochs, args.seed, args.extra);
    std::size_t writes = 0;
    unsigned long long bytes = 0;
    for (const Entry& entry : log) {
        writes += entry.kind == 'W' ? 1 : 0;
        bytes += entry.kind == 'W' ? entry.length : 0;
    }
    std::cout << file_system.name << " " << args.tool << ": " << writes << " writes ("
              << bytes / 1024 << " KiB), " << epochs.size() - 1 << " flushes recorded; "
              << states.size() << " crash states, seed " << args.seed << "\n";
    if (after == before) {
        std::cerr << "the run changed nothing: the check would prove nothing\n";
        return 1;
    }
    // the recorder saw every write: the last state, every write kept, is the image the run left
    if (args.state < 0) {
        CrashState whole{epochs.size() - 1, {}, ""};
        for (std::size_t w = 0; w < epochs.back().writes.size(); ++w) {
            whole.kept.push_back(w);
        }
        const std::string image = scratch + "/state.img";
        if (!build_state(scratch, log, epochs, whole, image, error)) {
            std::cerr << error << "\n";
            return 1;
        }
        std::string out;
        if (run_host({"cmp", "-s", image, scratch + "/live.img"}, &out) != 0) {
            std::cerr << "the recorder missed a write: every write replayed does not give the "
                         "image the run left\n";
            return 1;
        }
    }
    if (args.state >= static_cast<long long>(states.size())) {
        std::cerr << "there is no state " << args.state << ": they are numbered from 0 to "
                  << states.size() - 1 << "\n";
        return 1;
    }
    char self[PATH_MAX] = "voxa_replay_check";
    const ssize_t self_length = readlink("/proc/self/exe", self, sizeof self - 1);
    self[self_length > 0 ? self_length : 17] = '\0';
    std::size_t examined = 0;
    std::size_t failed = 0;
    for (std::size_t n = 0; n < states.size(); ++n) {
        if (args.state >= 0 && n != static_cast<std::size_t>(args.state)) {
            continue;
        }
        const CrashState& state = states[n];
        const std::string image = scratch + "/state.img";
        if (!build_state(scratch, log, epochs, state, image, error)) {
            std::cerr << error << "\n";
            return 1;
        }
        Snapshot snapshot;
        std::string report;
        if (!read_image(file_system, image, look, true, snapshot, error)) {
            report = "  " + error + "\n";
        } else {
            const std::string_view said =
                std::string_view(output).substr(0, epochs[state.epoch].output_size);
            report = broken_promise(snapshot, before, after,
                                    fixture.dictionary ? letters_done(said) : files_done(said));
        }
        ++examined;
        if (args.state >= 0) {
            std::cout << "state " << n << " (after flush " << state.epoch << " of "
                      << epochs.size() - 1 << ", " << state.kind << "): its image, journal "
                      << "replayed, is " << image << "\n";
        }
        if (!report.empty()) {
            ++failed;
            keep = true;
            std::cout << "state " << n << " (after flush " << state.epoch << " of "
                      << epochs.size() - 1 << ", " << state.kind << ") breaks the promise:\n"
                      << report;
            std::cout << "  replay it: " << self << " --file-system " << file_system.name
                      << " --tool " << args.tool << " --replay " << scratch << " --seed "
                      << args.seed << " --extra " << args.extra << " --state " << n << "\n";
            if (args.expect_failure || args.state >= 0) {
                break;
            }
        }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - began)
                             .count() /
                         1000.0;
    std::cout << file_system.name << " " << args.tool << ": " << examined
              << " crash states mounted and checked, " << failed << " broken, in " << seconds
              << " s\n";
    if (args.expect_failure) {
        keep = args.keep;
        if (failed > 0) {
            std::cout << "the negative control is caught on " << file_system.name << "\n";
            return 0;
        }
        std::cout << "the negative control is not caught on " << file_system.name << "\n";
        return 1;
    }
    return failed > 0 ? 1 : 0;
}

}  // namespace
}  // namespace voxa::replay

int main(int argc, char** argv) {
    voxa::replay::Arguments args;
    if (!voxa::replay::parse_arguments(argc, argv, args)) {
        std::cerr << "usage: voxa_replay_check --file-system ext4|ext4-journal|xfs|btrfs "
                     "--tool dos2lat_batch|lat2dos_large|unremark --program PATH --recorder "
                     "PATH [--words DIR] [--preload LIB] [--expect-failure] [--seed N] "
                     "[--extra N] [--state N] [--replay DIR] [--keep]\n";
        return 2;
    }
    return voxa::replay::check(args);
}
