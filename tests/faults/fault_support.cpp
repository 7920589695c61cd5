/*
 * Builds runs of a program that a fault will strike, and checks what such a run leaves on disk. A
 * run is a ProgramRun value: each wrapper takes one, may append environment entries that switch on
 * a behaviour of the preloaded shim, and hands it back, so wrappers nest before the run is
 * started. Other helpers watch a live process through /proc or waitid, make repeatable text from a
 * seed, or stage another user and a mount. RunFiles joins them: it keeps each file's content from
 * before the run, and the checks that compare with `after` need record_after() first.
 */
#include "fault_support.h"

#include "codepage/tables.h"
#include "line_reference.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace voxa::testing {

const char* tool_name(Tool tool) {
    // Whatever is not unremark is called dos2lat, so a third enumerator would need a case of its
    // own here.
    return tool == Tool::unremark ? "unremark" : "dos2lat";
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Tool.
void PrintTo(Tool tool, std::ostream* os) {
    *os << tool_name(tool);
}

// Gives bare names, not paths. The mark may stand anywhere in a name, so a test's own file must
// not have ".tmp-" in its name.
std::vector<std::string> temp_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : list_dir(dir)) {
        if (name.find(".tmp-") != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

std::vector<std::string> temp_files_below(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ignored;
    // With an error_code, a root that cannot be opened gives the end iterator at once, and a
    // failed step ends the walk; what was found so far is returned and nothing is thrown.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->path().filename().string().find(".tmp-") != std::string::npos) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

void remove_temp_files(const std::string& dir) {
    for (const std::string& name : temp_files(dir)) {
        unlink((dir + "/" + name).c_str());
    }
}

bool new_file_under_way(pid_t pid, const std::string& dir) {
    if (!temp_files(dir).empty()) {
        return true;
    }
    std::error_code ignored;
    // The links in /proc show resolved paths, so a `dir` reached through a symbolic link would
    // never match unresolved. For /tmp/x the prefix is "/tmp/x/#", which matches "/tmp/x/#1234
    // (deleted)".
    const std::string unnamed = std::filesystem::canonical(dir, ignored).string() + "/#";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // If the process is gone, the listing is empty and the answer is false. A descriptor closed
    // between the listing and the look gives an empty target, which does not match.
    for (auto it = std::filesystem::directory_iterator(fds, ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored)) {
        const std::string target = std::filesystem::read_symlink(it->path(), ignored).string();
        if (target.starts_with(unnamed) && target.ends_with(" (deleted)")) {
            return true;
        }
    }
    return false;
}

bool can_stop_before_rename() {
#ifdef VOXA_PROGRAMS_STATIC
    return false;
#else
    return true;
#endif
}

const char* const kCannotStop =
    "the programs are linked statically: LD_PRELOAD cannot stop them before the rename";

// Nested wrappers add LD_PRELOAD and ASAN_OPTIONS again, but with the same values each time; only
// `variable` tells one wrapper from another.
ProgramRun with_preload_shim(ProgramRun run, const std::string& variable,
                             const std::string& value) {
    run.env.push_back({"LD_PRELOAD", PRELOAD_SHIM_PATH});
    run.env.push_back({variable, value});
    // the sanitizers' runtime would refuse to come second
    run.env.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
    return run;
}

// The shim's switches that are on or off, and those that name the file or call they act on: each
// the function of the same name in fault_support.h.
#define VOXA_SHIM_SWITCH(function, variable)                     \
    ProgramRun function(ProgramRun run) {                        \
        return with_preload_shim(std::move(run), variable, "1"); \
    }
// Here the caller's `target` becomes the variable's value, where the plain switch sets "1".
#define VOXA_SHIM_SWITCH_ON(function, variable)                      \
    ProgramRun function(ProgramRun run, const std::string& target) { \
        return with_preload_shim(std::move(run), variable, target);  \
    }
VOXA_SHIM_SWITCH(stopping_before_rename, "VOXA_TEST_STOP_BEFORE_RENAME")
VOXA_SHIM_SWITCH(stopping_before_flush, "VOXA_TEST_STOP_BEFORE_FLUSH")
VOXA_SHIM_SWITCH(stopping_before_exchange, "VOXA_TEST_STOP_BEFORE_EXCHANGE")
VOXA_SHIM_SWITCH(stopping_after_rename, "VOXA_TEST_STOP_AFTER_RENAME")
VOXA_SHIM_SWITCH(signalling_lease_break_before_flush, "VOXA_TEST_SIGIO_BEFORE_FLUSH")
VOXA_SHIM_SWITCH(stopping_before_unlink, "VOXA_TEST_STOP_BEFORE_UNLINK")
VOXA_SHIM_SWITCH(stopping_after_unlink, "VOXA_TEST_STOP_AFTER_UNLINK")
VOXA_SHIM_SWITCH(stopping_after_lease, "VOXA_TEST_STOP_AFTER_LEASE")
VOXA_SHIM_SWITCH(stopping_before_closing_nameless, "VOXA_TEST_STOP_BEFORE_CLOSING_NAMELESS")
VOXA_SHIM_SWITCH_ON(counting_reads, "VOXA_TEST_COUNT_READS")
VOXA_SHIM_SWITCH_ON(failing_with_eio, "VOXA_TEST_EIO_IN")
VOXA_SHIM_SWITCH_ON(replacing_after_look, "VOXA_TEST_SWAP_AFTER_LOOK")
VOXA_SHIM_SWITCH_ON(replacing_file_after_look, "VOXA_TEST_SWAP_FILE_AFTER_LOOK")
VOXA_SHIM_SWITCH_ON(no_lease_for, "VOXA_TEST_NO_LEASE_FOR")

ProgramRun stopping_before_new_file(ProgramRun run, int n) {
    return with_preload_shim(std::move(run), "VOXA_TEST_STOP_BEFORE_NEW_FILE", std::to_string(n));
}

ProgramRun no_room_for_new_files(ProgramRun run, int from, bool until_placed) {
    run = with_preload_shim(std::move(run), "VOXA_TEST_NO_ROOM_FROM", std::to_string(from));
    // The shim is already preloaded by the call above, so the second switch needs only its own
    // variable.
    if (until_placed) {
        run.env.push_back({"VOXA_TEST_NO_ROOM_UNTIL_PLACED", "1"});
    }
    return run;
}

bool has_unnamed_files(Offers offers) {
    return offers == Offers::unnamed_and_exchange || offers == Offers::unnamed_only;
}

bool has_exchange(Offers offers) {
    return offers == Offers::unnamed_and_exchange || offers == Offers::exchange_only;
}

const char* offers_name(Offers offers) {
    switch (offers) {
        case Offers::unnamed_and_exchange:
            return "UnnamedAndExchange";
        case Offers::exchange_only:
            return "ExchangeOnly";
        case Offers::unnamed_only:
            return "UnnamedOnly";
        case Offers::neither:
            return "Neither";
    }
    return "";
}

void PrintTo(Offers offers, std::ostream* os) {
    *os << offers_name(offers);
}

// One switch for each thing the set lacks: `neither` nests both, and `unnamed_and_exchange`
// returns the run as it came, without the shim.
ProgramRun offering(ProgramRun run, Offers offers) {
    if (!has_unnamed_files(offers)) {
        run = with_preload_shim(std::move(run), "VOXA_TEST_NO_UNNAMED_FILES", "1");
    }
    if (!has_exchange(offers)) {
        run = with_preload_shim(std::move(run), "VOXA_TEST_NO_EXCHANGE", "1");
    }
    return run;
}

// Name and count share one variable: "a.txt" and 2 give "a.txt:2".
ProgramRun stopping_after_look(ProgramRun run, const std::string& name, int nth) {
    return with_preload_shim(std::move(run), "VOXA_TEST_STOP_AFTER_LOOK",
                             name + ":" + std::to_string(nth));
}

void wait_until_signal_pending(pid_t pid, int signal) {
    // Signals count from 1 and mask bits from 0: signal 1 is bit 0, and signal 10 is bit 9, 0x200.
    const unsigned long long bit = 1ull << (signal - 1);
    // 20000 tries with a sleep of 1 ms after each: at least 20 seconds before the test is failed.
    // The status file is opened anew each time to get a fresh snapshot.
    for (int attempt = 0; attempt < 20000; ++attempt) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // SigPnd holds what is pending for the thread, ShdPnd what is pending for the whole
            // process; the signal may be in either. Both labels are seven characters long, which
            // substr(7) skips, and the rest is read as hexadecimal.
            if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
                (std::stoull(line.substr(7), nullptr, 16) & bit) != 0) {
                return;
            }
        }
        usleep(1000);
    }
    ADD_FAILURE() << "signal " << signal << " never came to process " << pid;
}

void wait_until_stopped(pid_t pid) {
    siginfo_t info = {};
    // WEXITED lets a run that ended without stopping return here instead of blocking the test.
    // WNOWAIT leaves the child's state to be collected by a later wait.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT), 0);
    ASSERT_EQ(info.si_code, CLD_STOPPED) << "the run ended before its first rename";
}

// GTEST_SKIP returns from this function alone and leaves `her` unset, so the caller must check for
// the skip before going on.
void take_another_user(uid_t& her, const char* moves) {
    const std::optional<uid_t> user = unprivileged_user();
    if (!user) {
        GTEST_SKIP() << "needs root, to stage another user's " << moves << " a run of root's";
    }
    her = *user;
}

void make_shared_directory(const std::string& dir, uid_t her) {
    std::filesystem::create_directory(dir);
    // `her` number serves as the group too. The mode is set explicitly afterwards because the
    // umask may have narrowed it at creation.
    ASSERT_EQ(chown(dir.c_str(), her, her), 0);
    chmod(dir.c_str(), 0755);
}

std::string word_list_text(std::size_t size, unsigned seed) {
    // The standard fixes this generator's sequence, and plain remainders are used rather than
    // library distributions, whose results may differ between implementations. An added or removed
    // draw changes all the text after it.
    std::mt19937 random(seed);
    // accented in code page 437, as the word list is kept
    const char* const words[] = {"abeille",  "bateau",    "ch\x82ne", "d\x82j\x85", "\x82t\x82",
                                 "for\x88t", "gar\x87on", "h\x93tel", "\x8cle",     "jardin"};
    std::string text;
    // Only whole lines are added, so the text may run past `size` by part of a line; a size of 0
    // gives an empty text.
    while (text.size() < size) {
        const char* end = random() % 3 == 0 ? "\n" : "\r\n";
        switch (random() % 8) {
            case 0:
                text += "# commentaire ";
                text += std::to_string(random() % 2000);
                break;
            case 1:
                break;  // an empty line
            case 2:
                text += words[random() % 10];
                text += "\t";
                text += std::to_string(10000 + random() % 90000);
                break;
            case 3:
                text += words[random() % 10];
                text += std::to_string(random() % 10);
                break;
            case 4:
                // The space before '#' means the line does not start as a comment, and it has no
                // digit or tab, so dictionary_output() keeps it under either rule.
                text += " #pas un commentaire";
                break;
            // Values 5 to 7 come here, three draws in eight: two words joined, with neither digit
            // nor tab.
            default:
                text += words[random() % 10];
                text += words[random() % 10];
                break;
        }
        text += end;
    }
    return text;
}

std::string dictionary_output(std::string_view text, LineRule rule) {
    std::string out;
    for (const std::string& line : split_lines_reference(text)) {
        // The first rule tests for an empty line before looking at line[0]. The other drops a line
        // with a tab or digit anywhere and keeps empty ones: "abeille", a tab and "12345" stays
        // under the first rule and goes under the second.
        const bool drop = rule == LineRule::drop_comments_and_empty
                              ? line.empty() || line[0] == '#'
                              : line.find_first_of("\t0123456789") != std::string::npos;
        if (!drop) {
            // Each kept line gets an LF, even if the text did not end in one.
            out += line + "\n";
        }
    }
    return out;
}

std::string net_raw_capability() {
    const std::uint32_t words[] = {0x02000001u, 1u << 13, 0, 0, 0};  // revision 2, effective
    std::string value;
    for (std::uint32_t word : words) {
        // The attribute is stored low byte first whatever the host's byte order: 0x02000001
        // becomes 01 00 00 02, and 1 << 13 becomes 00 20 00 00. Five words make 20 bytes.
        for (int i = 0; i < 4; ++i) {
            value += static_cast<char>((word >> (8 * i)) & 0xff);
        }
    }
    return value;
}

std::optional<std::string> attribute(const std::string& path, const char* name) {
    // A value longer than this buffer makes the call fail, and so reads as none, like a missing
    // attribute. An attribute that is there but empty gives an empty string instead.
    std::string value(1024, '\0');
    const ssize_t size = lgetxattr(path.c_str(), name, value.data(), value.size());
    if (size < 0) {
        return std::nullopt;
    }
    value.resize(static_cast<std::size_t>(size));
    return value;
}

mode_t mode_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type: 0100644 gives 0644. If lstat failed, the test is marked failed
    // and the zeroed `st` gives 0.
    return st.st_mode & 07777;
}

std::string text_to_convert(Direction direction, std::size_t size, unsigned seed) {
    std::string text = word_list_text(size, seed);
    // the word list mixes the letters of both code pages; a converter refuses such text, so
    // each takes all its letters in the code page it converts from
    for (char& c : text) {
        // Where char is signed, 0x82 would be negative and miss both range tests.
        const auto byte = static_cast<unsigned char>(c);
        // Takes bytes such as 0x82, é in code page 437, whose ISO 8859-1 code is 0xE9. Each byte
        // is replaced by one byte, so the length and the line ends stay as they were.
        if (direction == Direction::lat2dos && byte >= 0x80 && byte < 0xA0) {
            c = static_cast<char>(ibm_to_latin(byte));
        } else if (direction == Direction::dos2lat && byte >= 0xA0) {
            c = static_cast<char>(latin_to_ibm(byte));
        }
    }
    return text;
}

std::string program_for(const std::string& program, const std::string& dir,
                        std::optional<uid_t> user) {
    if (!user) {
        return program;
    }
    std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
    // renamed over the copy an earlier run executed, which the kernel may still hold busy for
    // writing for a moment after a program with threads has been waited for
    const std::string fresh = copy + ".copy";
    std::filesystem::copy_file(program, fresh, std::filesystem::copy_options::overwrite_existing);
    // The mode is set before the rename, so the copy never stands under its final name without
    // being readable and executable by others. `user` only decides whether to copy; the owner is
    // not changed.
    chmod(fresh.c_str(), 0755);
    std::filesystem::rename(fresh, copy);
    return copy;
}

Tmpfs::Tmpfs(const std::string& dir, const std::string& options) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    // If not root, or if the mount is refused, `dir` stays an ordinary directory and nothing is
    // thrown, so a test must ask mounted().
    mounted_ = geteuid() == 0 && mount("voxa-test", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

Tmpfs::~Tmpfs() {
    if (mounted_) {
        // MNT_DETACH takes the mount out of the tree even while a process still has files open
        // there, when a plain unmount would fail as busy. The directory itself stays.
        umount2(dir_.c_str(), MNT_DETACH);
    }
}

bool RunFiles::changed(std::size_t i) const {
    return read_file(paths[i]) != before[i];
}

void RunFiles::expect_unchanged() const {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_FALSE(changed(i)) << paths[i];
    }
    // Looks directly in `dir`, not below it. Comparing with an empty list makes a failure print
    // the stray names.
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

void RunFiles::record_after() {
    // Takes `run` as it stands, so faults belong on a copy of it. A status other than 0 returns
    // here, before `after` is touched or the files are put back.
    ASSERT_EQ(run_program(run).exit_status, 0);
    after.clear();
    for (const std::string& path : paths) {
        after.push_back(read_file(path));
    }
    restore();
}

void RunFiles::restore() const {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Files that still hold their old content are not written at all.
        if (changed(i)) {
            write_file(paths[i], before[i]);
        }
    }
}

// `failing` is an index into paths: 0 expects no file done, paths.size() expects all of them.
// `after` must be filled. The contents are compared inside EXPECT_TRUE so that a failure prints
// the path, not two whole files.
void RunFiles::expect_done_before(std::size_t failing) const {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string content = read_file(paths[i]);
        if (i < failing) {
            EXPECT_TRUE(content == after[i]) << paths[i] << " is not done";
        } else {
            EXPECT_TRUE(content == before[i]) << paths[i] << " was changed";
        }
    }
}

std::size_t RunFiles::expect_each_old_or_new() const {
    std::size_t renewed = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string content = read_file(paths[i]);
        // A file that a run leaves identical has equal `before` and `after`, and counts as renewed
        // even if it was never reached.
        if (content == after[i]) {
            ++renewed;
        } else {
            EXPECT_TRUE(content == before[i]) << paths[i] << " is neither old nor new";
        }
    }
    return renewed;
}

RunFiles word_list_files(const std::string& root, const std::string& program,
                         const std::vector<std::string>& first) {
    RunFiles files;
    WordList words(root + "/lexique");
    for (std::size_t i = 0; i < first.size(); ++i) {
        // first[0] goes to 'a', first[1] to 'b' and so on, so `first` may hold at most 26 texts.
        words.write(static_cast<char>('a' + i), first[i]);
    }
    files.dir = words.dir();
    files.run = dictionary_run(program, files.dir);
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        files.paths.push_back(words.path(letter));
        // Read back from disk after the writes above, so `before` covers both the given texts and
        // those WordList made.
        files.before.push_back(words.read(letter));
    }
    return files;
}

RunFiles text_files(const std::string& root,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    RunFiles laid_out;
    laid_out.dir = root;
    laid_out.run = converter_run({}, root);
    for (const auto& [name, content] : files) {
        write_file(root + "/" + name, content);
        // Put at the front, because the converter works from its last argument back: files a, b
        // give the arguments b, a, and a is taken first. `paths` and `before` keep the order a, b,
        // which expect_done_before() relies on.
        laid_out.run.args.insert(laid_out.run.args.begin(), name);
        laid_out.paths.push_back(root + "/" + name);
        laid_out.before.push_back(content);
    }
    return laid_out;
}

}  // namespace voxa::testing
