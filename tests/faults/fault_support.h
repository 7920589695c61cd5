// What the fault tests share: the look for stray temporary files, text that exercises every
// line rule, and the scale the tests run at; word lists on disk are in tools.h.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dictool/line_rules.h"  // LineRule, which dictionary_output takes
#include "program_runner.h"
#include "tools.h"

#if defined(__SANITIZE_ADDRESS__)
#define VOXA_FAULTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOXA_FAULTS_SANITIZED 1
#endif
#endif

namespace voxa::testing {

// The tests are built like the programs: under the sanitizers the programs are several times
// slower and their memory is mostly shadow, so the large cases shrink and memory goes unmeasured.
#ifdef VOXA_FAULTS_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;
inline constexpr std::size_t kGiB = 1024 * kMiB;
// The programs read and write in blocks of this size: the edges worth aiming at.
inline constexpr std::size_t kProgramBlock = 128 * kKiB;

// A tmpfs of our own at `dir` (made if need be), mounted as root only, unmounted when it goes.
class Tmpfs {
  public:
    Tmpfs(const std::string& dir, const std::string& options);
    ~Tmpfs();
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    bool mounted_ = false;
};

// The names of a directory that only a rewrite in progress makes: "<name>.tmp-XXXXXX".
std::vector<std::string> temp_files(const std::string& dir);
// The same anywhere below `root`, as paths.
std::vector<std::string> temp_files_below(const std::string& root);
// Removes what temp_files() finds; they are what a killed run leaves.
void remove_temp_files(const std::string& dir);
// Whether process `pid` is writing a new file in `dir`: one of its temporary files is there, or
// it holds open a file of that directory that has no name yet (Linux shows it as "#<n>
// (deleted)").
bool new_file_under_way(pid_t pid, const std::string& dir);

// The preloaded library stops a run just before its first rename or exchange of names, or its
// first flush to disk, counts its reads into `count_file`, or fails a call as a failing disk
// does; it cannot reach into a program that is linked statically, as the Linux cross builds are.
bool can_stop_before_rename();
extern const char* const kCannotStop;
ProgramRun stopping_before_rename(ProgramRun run);
ProgramRun stopping_before_flush(ProgramRun run);
ProgramRun counting_reads(ProgramRun run, const std::string& count_file);
// Every call of `call` (read, write, fsync, faccessat, fchmod, linkat, renameat2, renameat,
// unlinkat, fremovexattr, fgetxattr; a list with commas for several) fails with EIO; "fstat" fails
// the looks at the run's new files named "*.tmp-*" alone.
ProgramRun failing_with_eio(ProgramRun run, const std::string& call);
// Stopped just before the first exchange of names it asks for, made or refused, or right after
// its first rename or exchange.
ProgramRun stopping_before_exchange(ProgramRun run);
ProgramRun stopping_after_rename(ProgramRun run);
// Stopped just before it makes its `n`-th new file, named or not.
ProgramRun stopping_before_new_file(ProgramRun run, int n);
// The `from`-th new file the run makes, and every one after, find no room; with
// `until_placed`, only until a file is put in place, as on a volume that waiting files fill.
ProgramRun no_room_for_new_files(ProgramRun run, int from, bool until_placed);
// The first time the run looks at `name` itself and finds a symbolic link, `name`.swap is
// renamed over it at once, as if its owner had replaced the link just after that look.
ProgramRun replacing_after_look(ProgramRun run, const std::string& name);
// The same the first time the run finds a regular file at `name`.
ProgramRun replacing_file_after_look(ProgramRun run, const std::string& name);
// No lease on the files called `name`, as on NFS; SIGIO before each flush of a file to disk, as
// the break of a lease on another file would come.
ProgramRun no_lease_for(ProgramRun run, const std::string& name);
ProgramRun signalling_lease_break_before_flush(ProgramRun run);
// Stopped just before or right after its first removal of a name, right after its first lease
// is granted, or right after its `nth` look at `name` itself.
ProgramRun stopping_before_unlink(ProgramRun run);
ProgramRun stopping_after_unlink(ProgramRun run);
ProgramRun stopping_after_lease(ProgramRun run);
// Stopped just before it closes the file read, which no name holds once it is replaced.
ProgramRun stopping_before_closing_nameless(ProgramRun run);
ProgramRun stopping_after_look(ProgramRun run, const std::string& name, int nth);
// The run stopped just before its first rename; returns once it is.
void wait_until_stopped(pid_t pid);

// Another user, into `her`, for a test that stages her moves against a run of root's: without
// one (the tests do not run as root) the test is skipped, as needing root for her `moves`.
void take_another_user(uid_t& her, const char* moves);
// `dir` made as a folder another user shares: `her` owns it, all may read it. Fails the test
// when it cannot be given to her.
void make_shared_directory(const std::string& dir, uid_t her);
// Returns once `signal` waits for process `pid`, stopped, to take it: a writer has met its lease.
void wait_until_signal_pending(pid_t pid, int signal);

// What a file system offers a replacement: files without a name, and an exchange of names. The
// preloaded shim takes away what a set lacks, refusing it as FAT, FUSE or NFS do, so that the
// paths of every kind of file system run on one that has both.
enum class Offers { unnamed_and_exchange, exchange_only, unnamed_only, neither };
inline constexpr Offers kEveryOffer[] = {Offers::unnamed_and_exchange, Offers::exchange_only,
                                         Offers::unnamed_only, Offers::neither};
bool has_unnamed_files(Offers offers);
bool has_exchange(Offers offers);
// "UnnamedAndExchange", "ExchangeOnly"..., which names each test's case.
const char* offers_name(Offers offers);
void PrintTo(Offers offers, std::ostream* os);
ProgramRun offering(ProgramRun run, Offers offers);

// Mixed letter-file text of about `size` bytes: comments, empty lines, entries with digits,
// tabs and accented bytes, CR LF and bare LF line ends. The same seed gives the same text.
std::string word_list_text(std::size_t size, unsigned seed);

// The capability attribute, and a value of it: cap_net_raw+ep, as setcap writes it.
inline constexpr const char* kCapability = "security.capability";
std::string net_raw_capability();
// The attribute `name` of `path` itself (not of what a link leads to), or none.
std::optional<std::string> attribute(const std::string& path, const char* name);
// The permission bits of `path` itself, set-id bits included.
mode_t mode_of(const std::string& path);
// The same for the converter in `direction`: its letters all in the code page the direction
// converts from (code page 437 for dos2lat, ISO 8859-1 for lat2dos), so that it is neither
// taken for the direction's own output nor refused as text whose parts disagree; its line ends
// as they are.
std::string text_to_convert(Direction direction, std::size_t size, unsigned seed);

// What a whole file must become, by the plain statement of the rules, for the tests that find
// out what a run makes of a file by running it once without faults.
std::string dictionary_output(std::string_view text, LineRule rule);

// What the fault tests put a fault to: a dictionary tool, unremark, on the letter files of a
// directory, or the converter, dos2lat, on files named on its command line.
enum class Tool { unremark, dos2lat };
// "unremark" or "dos2lat", which also names each test's case.
const char* tool_name(Tool tool);
void PrintTo(Tool tool, std::ostream* os);

// Each tool with each of `values` (::testing::Values or ValuesIn), for INSTANTIATE_TEST_SUITE_P.
template <typename Values>
auto each_tool_with(Values values) {
    return ::testing::Combine(::testing::Values(Tool::unremark, Tool::dos2lat), values);
}
// The name of such a test: the tool's, then the label of its case.
inline constexpr auto tool_and_label = [](const auto& info) {
    return std::string(tool_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).label;
};

// The program to run as `user`: a copy in `dir` when there is one, since the build tree may be
// out of that user's reach; the program itself otherwise.
std::string program_for(const std::string& program, const std::string& dir,
                        std::optional<uid_t> user);

// The files one run takes, in the order it takes them, with what they held before it and, once
// recorded, what a run without faults made of them.
struct RunFiles {
    std::string dir;  // where they are, and where the run makes its temporary files
    ProgramRun run;
    std::vector<std::string> paths;
    std::vector<std::string> before;
    std::vector<std::string> after;

    bool changed(std::size_t i) const;
    // Every file as it was, and no temporary file left beside them.
    void expect_unchanged() const;
    // Runs once without faults, keeps what each file became, then puts every file back.
    void record_after();
    void restore() const;
    // The files before `failing` are new, the others exactly as they were.
    void expect_done_before(std::size_t failing) const;
    // Each file exactly old or exactly new; returns how many are new.
    std::size_t expect_each_old_or_new() const;
};
// The 26 letter files of root/lexique for a dictionary tool: `first` over the first letters,
// the others as WordList makes them.
RunFiles word_list_files(const std::string& root, const std::string& program,
                         const std::vector<std::string>& first);
// Text files in `root`, as {name, content} in the order the converter takes them, which is its
// command line from the last argument back.
RunFiles text_files(const std::string& root,
                    const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace voxa::testing
