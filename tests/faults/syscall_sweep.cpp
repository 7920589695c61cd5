// Fails each system call of a small run in turn, with each error that call can give, and checks
// what the tool makes of it:
//   voxa_syscall_sweep --tool unremark|numstrip|headmark|dos2lat|lat2dos --program PATH
//                      --words DIR [--jobs N] [--show N] [--preload LIB] [--expect-violation]
//                      [--interrupt SIGNAL]
// A clean run under strace counts the calls; then, for the Nth call of each kind that works on the
// run's files or speaks to the user, and each of its errors, a run under strace fails just that
// call (the loader's and the C library's own calls are not the tools'). After each run:
//   - the status is 0 only where the call is a hint whose failure changes nothing, or one that
//     the tool answers by another way to the same end, and then every file is new;
//   - every file is wholly old or wholly new, and a file reported done is new;
//   - after a failed flush of a directory, no file is reported done;
//   - a name left beside the files is named by the tool's messages;
//   - a failure the tool reports gives its cause.
// --interrupt SIGNAL sends that signal right after each such call instead, and checks that the
// run ends by it, every file wholly old or wholly new, no name left, and exactly the files the
// tool said were done are new: "termine." for the converter; for a dictionary tool the letters
// up to the one its interruption line names.
// --preload runs the tool with a library that breaks it (a negative control), and
// --expect-violation then passes only if the sweep finds the break. Exits 77 (skipped) where
// strace cannot be run.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tool_run.h"

namespace {

constexpr int kSkipped = 77;

// The errors each call can give on a local file system, as a user's machine gives them.
const std::map<std::string, std::vector<std::string>> kErrors = {
    {"openat", {"EACCES", "EMFILE", "ENOMEM", "EROFS", "EIO", "ENOSPC", "EDQUOT"}},
    {"open", {"EACCES", "EMFILE", "ENOMEM", "EROFS", "EIO"}},
    {"newfstatat", {"EACCES", "ENOMEM", "EIO"}},
    {"fstat", {"EIO"}},
    {"statx", {"EACCES", "ENOMEM", "EIO"}},
    {"read", {"EIO"}},
    {"pread64", {"EIO"}},
    {"write", {"EIO", "ENOSPC", "EDQUOT"}},
    {"pwrite64", {"EIO", "ENOSPC", "EDQUOT"}},
    {"close", {"EIO"}},
    {"fsync", {"EIO", "ENOSPC", "EDQUOT", "EROFS"}},
    {"fdatasync", {"EIO", "ENOSPC", "EDQUOT", "EROFS"}},
    {"renameat2", {"EIO", "ENOSPC", "EDQUOT", "EROFS", "EACCES", "EPERM"}},
    {"renameat", {"EIO", "ENOSPC", "EDQUOT", "EROFS", "EACCES", "EPERM"}},
    {"linkat", {"EIO", "ENOSPC", "EDQUOT", "EROFS", "EACCES", "EPERM"}},
    {"unlinkat", {"EIO", "EROFS", "EACCES", "EPERM"}},
    {"fchown", {"EPERM", "EIO", "EROFS"}},
    {"fchmod", {"EPERM", "EIO", "EROFS"}},
    {"fsetxattr", {"EPERM", "EIO", "ENOSPC", "EDQUOT", "EROFS"}},
    {"fremovexattr", {"EPERM", "EIO", "EROFS"}},
    {"fgetxattr", {"EIO", "EACCES"}},
    {"flistxattr", {"EIO", "EACCES"}},
    {"faccessat2", {"EIO", "EROFS"}},
    {"fcntl", {"EIO", "EAGAIN"}},
    {"ftruncate", {"EIO", "EROFS"}},
    {"fallocate", {"EIO", "ENOSPC", "EDQUOT"}},
    {"lseek", {"EIO"}},
    {"getdents64", {"EIO"}},
    {"mmap", {"ENOMEM"}},
    {"brk", {"ENOMEM"}},
    {"getrandom", {"ENOSYS"}},
    {"ioctl", {"ENOTTY"}},
    {"sync_file_range", {"EIO"}},
    {"fadvise64", {"EIO"}},
    {"readahead", {"EIO"}},
};

// Calls whose failure may end in a run that did all its work, each with why: a hint whose
// failure changes nothing, or a call the tool answers by another way to the same end. A call is
// known by its name and, where one is given, by what its line in the trace holds.
struct Allowed {
    const char* call;     // "" for any call
    const char* holding;  // "" for any line
    const char* error;    // "" for any error
};
const Allowed kAllowed[] = {
    // starts the writing to disk early; the flush that follows waits for it
    {"sync_file_range", "", ""},
    // read-ahead advice
    {"fadvise64", "", ""},
    {"readahead", "", ""},
    // a file system without unnamed new files: a named one is made instead
    {"openat", "O_TMPFILE", ""},
    // the descriptor is gone whatever close says: a file read is done with, a file written
    // was flushed and checked before
    {"close", "", ""},
    // a lease is taken where the system gives one; without it the checks of the file's version
    // stay (a file open for writing elsewhere, EAGAIN, is refused: not on this list)
    {"fcntl", "F_SETLEASE", "EIO"},
    // the C library asks what a standard stream is: only its buffering depends on it
    {"newfstatat", "newfstatat(0<", ""},
    {"newfstatat", "newfstatat(1<", ""},
    {"newfstatat", "newfstatat(2<", ""},
    {"ioctl", "", "ENOTTY"},
    // no descriptor, or no room for a new file, while other new files wait: they are put in
    // place first, and the file is then tried alone
    {"openat", "", "EMFILE"},
    {"write", "(deleted)", "ENOSPC"},
    {"write", "(deleted)", "EDQUOT"},
    {"write", ".tmp-", "ENOSPC"},
    {"write", ".tmp-", "EDQUOT"},
    // an unnamed new file is named through /proc/self/fd where the link by descriptor fails
    // (it takes a privilege): that link is checked as the first
    {"linkat", "AT_EMPTY_PATH", ""},
    // the look for what a killed run left beside the files (the one open of a directory with
    // O_NONBLOCK): where it fails such a file goes unnamed, and nothing else changes
    {"openat", "O_NONBLOCK|O_CLOEXEC|O_DIRECTORY", ""},
    {"getdents64", "", ""},
    // the new file is checked, not the call: one without an access list needs none removed
    {"fremovexattr", "system.posix_acl_access", ""},
    // the owner is checked, not the call: a file that has the right owner already needs none
    {"fchown", "", ""},
    // a file system that stores no modes refuses them: the file keeps the 0600 it was made
    // with, and no one gains access
    {"fchmod", "", "EPERM"},
};

bool allowed(const std::string& call, const std::string& line, const std::string& error) {
    return std::any_of(std::begin(kAllowed), std::end(kAllowed), [&](const Allowed& a) {
        return (*a.call == '\0' || call == a.call) &&
               (*a.holding == '\0' || line.find(a.holding) != std::string::npos) &&
               (*a.error == '\0' || error == a.error);
    });
}

// What a message must say for each error, in the tools' words: the cause, or a message that is
// the cause.
const std::map<std::string, std::vector<std::string>> kCauseTexts = {
    {"EIO", {"erreur d'entree-sortie"}},
    {"ENOSPC", {"plus de place", "Plus de place"}},
    {"EDQUOT", {"quota"}},
    {"EROFS", {"lecture seule"}},
    {"EACCES", {"permission refusee"}},
    {"EPERM", {"permission refusee", "operation non permise"}},
    {"EMFILE", {"trop de fichiers ouverts"}},
    {"ENOMEM", {"memoire"}},
    {"EAGAIN", {"utilise par un autre programme"}},
    {"ENOSYS", {}},
    {"ENOTTY", {}},
};

struct Options {
    std::string tool;
    std::string program;
    std::string words;
    std::string preload;
    bool expect_violation = false;
    std::string interrupt;  // "SIGINT"...: sent after each call instead of a failure
    int interrupt_number = 0;
    unsigned jobs = 0;
    std::size_t shown = 40;  // violations printed
};

bool dictionary_tool(const std::string& tool) {
    return tool == "unremark" || tool == "numstrip" || tool == "headmark";
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_all(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        for (const std::string& name : names_in(path)) {
            remove_tree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The files of one run, in a directory of their own, with what they hold before it.
struct Job {
    std::string root;                // the run's own directory, with what the run says and is told
    std::string dir;                 // where the files are
    std::string cwd;                 // where the tool runs: root, or dir for the converter
    std::vector<std::string> files;  // names in dir
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string input;
};

// The word list of `words` for a dictionary tool; three files for the converter, the first
// named twice, in the form its direction converts.
Job make_job(const Options& o, const std::string& root) {
    Job job;
    job.root = root;
    job.cwd = root;
    mkdir(root.c_str(), 0755);
    std::vector<std::pair<std::string, std::string>> contents;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        const std::string name = std::string(1, letter) + ".dic";
        contents.emplace_back(name, read_all(o.words + "/" + name));
    }
    if (dictionary_tool(o.tool)) {
        job.dir = root + "/lexique";
        mkdir(job.dir.c_str(), 0755);
        job.env.push_back("VOXA=" + job.dir);
        job.input = "o\n";
    } else {
        job.dir = root + "/textes";
        mkdir(job.dir.c_str(), 0755);
        job.cwd = job.dir;
        std::vector<std::pair<std::string, std::string>> texts;
        for (const char* name : {"un.txt", "deux.txt", "trois.txt"}) {
            std::string text = contents[texts.size()].second;
            if (o.tool == "lat2dos") {
                // the same letters as dos2lat makes them, without the CRs: lat2dos's own input
                std::string latin;
                for (char c : text) {
                    if (c == '\r') {
                        continue;
                    }
                    const auto byte = static_cast<unsigned char>(c);
                    latin += byte == 0x82   ? '\xe9'
                             : byte == 0x85 ? '\xe0'
                             : byte == 0x8a ? '\xe8'
                             : byte >= 0x80 ? 'e'
                                            : c;
                }
                text = latin + "\xe9t\xe9\n";
            }
            texts.emplace_back(name, text);
        }
        contents = texts;
        job.args = {"un.txt", "deux.txt", "un.txt", "trois.txt"};
    }
    for (const auto& [name, text] : contents) {
        write_all(job.dir + "/" + name, text);
        job.files.push_back(name);
    }
    return job;
}

struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal
    std::string out;
    std::string err;
    std::string trace;
};

// Starts the tool under strace in its directory; the caller waits.
pid_t start(const Options& o, const Job& job, const std::vector<std::string>& strace_args) {
    // -f: the threads that flush a batch's files make their calls too
    std::vector<std::string> words = {"strace", "-f",  "-qq", "-o", job.root + "/trace",
                                      "-s",     "300", "-y"};
    words.insert(words.end(), strace_args.begin(), strace_args.end());
    for (const std::string& variable : job.env) {
        words.insert(words.end(), {"-E", variable});
    }
    if (!o.preload.empty()) {
        words.insert(words.end(), {"-E", "LD_PRELOAD=" + o.preload});
    }
    words.push_back(o.program);
    words.insert(words.end(), job.args.begin(), job.args.end());
    write_all(job.root + "/input", job.input);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    const int in = open((job.root + "/input").c_str(), O_RDONLY);
    const int out = open((job.root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((job.root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (chdir(job.cwd.c_str()) != 0) {
        _exit(126);
    }
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        _exit(126);
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execvp("strace", argv.data());
    _exit(126);
}

Outcome collect(const Job& job, int wait_status) {
    Outcome outcome;
    outcome.status =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    outcome.out = read_all(job.root + "/out");
    outcome.err = read_all(job.root + "/err");
    outcome.trace = read_all(job.root + "/trace");
    return outcome;
}

struct Call {
    std::string thread;  // its id, as strace -f puts it before each line
    std::string name;
    std::string line;  // without the thread
};

// A line of strace -f's trace cut into the thread's id and the rest.
std::pair<std::string, std::string> split_thread(const std::string& line) {
    const std::size_t digits = line.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos) {
        return {"", line};
    }
    const std::size_t text = line.find_first_not_of(' ', digits);
    return {line.substr(0, digits), text == std::string::npos ? "" : line.substr(text)};
}

// The calls of a trace in order; a call another thread's interrupted is known by its start.
std::vector<Call> calls_of(const std::string& trace) {
    std::vector<Call> calls;
    std::istringstream lines(trace);
    std::string whole;
    while (std::getline(lines, whole)) {
        auto [thread, line] = split_thread(whole);
        const std::size_t paren = line.find('(');
        if (paren == std::string::npos || line.starts_with("+++") || line.starts_with("---") ||
            line.starts_with("<...")) {
            continue;
        }
        calls.push_back({thread, line.substr(0, paren), line});
    }
    return calls;
}

// The flushing threads of a run (VOXA_FLUSH_THREADS). With them the main thread makes every call
// it makes without them but the flushes of files, which the threads make.
constexpr const char* kWithThreads = "4";
constexpr const char* kOneThread = "1";

bool is_flush(const std::string& name) {
    return name == "fsync" || name == "fdatasync";
}

// Whether a call works on the run's files or speaks to the user: what the tool itself does.
bool tools_own(const Call& call, const Job& job) {
    // the loader's files are opened relative to the working directory too
    std::string line = call.line;
    const std::string cwd = "AT_FDCWD<" + job.cwd + ">";
    for (std::size_t at = line.find(cwd); at != std::string::npos; at = line.find(cwd)) {
        const bool relative = line.compare(at + cwd.size(), 4, ", \"/") != 0;
        line.replace(at, cwd.size(), relative ? job.dir : "AT_FDCWD");
    }
    return line.find(job.dir) != std::string::npos || line.starts_with("read(0<") ||
           line.starts_with("write(1<") || line.starts_with("write(2<");
}

struct Injection {
    std::string call;
    unsigned nth;  // strace counts each thread's calls apart: the nth of every thread
    std::string error;
    std::string line;     // the call's line in the clean run's trace
    const char* threads;  // VOXA_FLUSH_THREADS
};

std::string describe(const Injection& i) {
    return i.call + " #" + std::to_string(i.nth) + " " + i.error + " {" + i.line.substr(0, 160) +
           "}";
}

class Sweep {
  public:
    explicit Sweep(Options options) : o_(std::move(options)) {}

    int run() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/voxa-sweep-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        scratch_ = pattern;
        const int status = sweep();
        remove_tree(scratch_);
        return status;
    }

  private:
    // Runs the tool without faults, its flushes made by `threads`: 0, or the sweep's status.
    int clean_run(const std::string& name, const char* threads, Job& clean, Outcome& outcome) {
        clean = make_job(o_, scratch_ + "/" + name);
        clean.env.push_back(std::string("VOXA_FLUSH_THREADS=") + threads);
        before_ = contents_of(clean);
        int wait_status = 0;
        // without a preloaded library: what the tool does, not what breaks it
        const std::string preload = std::exchange(o_.preload, "");
        waitpid(start(o_, clean, {}), &wait_status, 0);
        o_.preload = preload;
        outcome = collect(clean, wait_status);
        if (outcome.status == 126) {
            std::printf("strace cannot run here: skipped\n");
            return kSkipped;
        }
        if (outcome.status != 0) {
            std::printf("the clean run failed (status %d):\n%s%s", outcome.status,
                        outcome.out.c_str(), outcome.err.c_str());
            return 1;
        }
        after_ = contents_of(clean);
        for (std::size_t i = 0; i < before_.size(); ++i) {
            if (before_[i] == after_[i]) {
                std::printf("the clean run left %s as it was: the sweep would prove nothing\n",
                            clean.files[i].c_str());
                return 1;
            }
        }
        return 0;
    }

    // The injections into the calls of a clean run made with `threads`. strace counts the calls
    // of each name and thread from the start, the loader's included, and fails the nth of every
    // thread: with the flushing threads, the main thread's calls but its flushes, and each
    // thread's nth flush once, which fails the nth of every thread that makes that many; with
    // one thread, only the flushes, all the main thread's.
    void add_injections(const std::vector<Call>& calls, const Job& clean, const char* threads,
                        std::vector<Injection>& injections, std::size_t& own) {
        std::map<std::pair<std::string, std::string>, unsigned> counts;
        std::set<std::pair<std::string, unsigned>> threads_calls;
        const std::string main_thread = calls.empty() ? "" : calls.front().thread;
        for (const Call& call : calls) {
            const unsigned nth = ++counts[{call.thread, call.name}];
            const auto errors = kErrors.find(call.name);
            if (!tools_own(call, clean) || errors == kErrors.end()) {
                continue;  // not the tool's work, or cannot fail: exit_group, signals...
            }
            const bool flushing_thread = call.thread != main_thread;
            if (threads == kOneThread
                    ? !is_flush(call.name)
                    : !flushing_thread && is_flush(call.name) && o_.interrupt.empty()) {
                continue;  // the other pass's
            }
            if (flushing_thread && !o_.interrupt.empty()) {
                // a signal strace sends to that thread, which blocks every signal, never acts;
                // one sent to the process goes to the main thread (batch_flush_test.cpp)
                ++not_interrupted_;
                continue;
            }
            if (flushing_thread && !threads_calls.insert({call.name, nth}).second) {
                continue;
            }
            ++own;
            if (!o_.interrupt.empty()) {
                injections.push_back({call.name, nth, o_.interrupt, call.line, threads});
                continue;
            }
            for (const std::string& error : errors->second) {
                injections.push_back({call.name, nth, error, call.line, threads});
            }
        }
    }

    int sweep() {
        // the flushes of a file with one thread, where each is the main thread's, and of the
        // directories; then, with the flushing threads, every other call (the interruptions
        // after a flush too, which the threads' flushes do not take)
        std::vector<Injection> injections;
        std::size_t own = 0;
        std::size_t calls = 0;
        Job clean;
        Outcome outcome;
        if (o_.interrupt.empty()) {
            if (const int status = clean_run("clean-one-thread", kOneThread, clean, outcome)) {
                return status;
            }
            const std::vector<Call> one_thread = calls_of(outcome.trace);
            add_injections(one_thread, clean, kOneThread, injections, own);
        }
        if (const int status = clean_run("clean", kWithThreads, clean, outcome)) {
            return status;
        }
        const std::vector<Call> with_threads = calls_of(outcome.trace);
        calls = with_threads.size();
        add_injections(with_threads, clean, kWithThreads, injections, own);
        run_all(injections);
        std::printf(
            "%s: %zu calls in a clean run, %zu of them on its files or to the user; %zu "
            "runs with one of them failed, %zu of which reached it; %zu violations\n",
            o_.tool.c_str(), calls, own, injections.size(), reached_, violations_.size());
        if (not_interrupted_ != 0) {
            std::printf("%zu flushes of the flushing threads not interrupted\n", not_interrupted_);
        }
        for (std::size_t i = 0; i < violations_.size() && i < o_.shown; ++i) {
            std::printf("  %s\n", violations_[i].c_str());
        }
        if (o_.expect_violation) {
            std::printf(violations_.empty() ? "the broken tool went unseen\n"
                                            : "the broken tool was seen, as it must be\n");
            return violations_.empty() ? 1 : 0;
        }
        return violations_.empty() ? 0 : 1;
    }

    std::vector<std::string> contents_of(const Job& job) const {
        std::vector<std::string> contents;
        for (const std::string& name : job.files) {
            contents.push_back(read_all(job.dir + "/" + name));
        }
        return contents;
    }

    void run_all(const std::vector<Injection>& injections) {
        const unsigned jobs =
            o_.jobs != 0 ? o_.jobs : std::max(1u, std::thread::hardware_concurrency() / 2);
        std::map<pid_t, std::pair<Job, Injection>> running;
        std::size_t next = 0;
        while (next < injections.size() || !running.empty()) {
            while (next < injections.size() && running.size() < jobs) {
                const Injection& i = injections[next];
                Job job = make_job(o_, scratch_ + "/run-" + std::to_string(next));
                job.env.push_back(std::string("VOXA_FLUSH_THREADS=") + i.threads);
                const std::string action =
                    o_.interrupt.empty() ? ":error=" + i.error : ":signal=" + o_.interrupt;
                const pid_t pid =
                    start(o_, job,
                          {"-e", "trace=" + i.call + ",write", "-e",
                           "inject=" + i.call + action + ":when=" + std::to_string(i.nth)});
                running.emplace(pid, std::make_pair(std::move(job), i));
                ++next;
            }
            int wait_status = 0;
            const pid_t done = wait(&wait_status);
            const auto found = running.find(done);
            if (found == running.end()) {
                continue;
            }
            check(found->second.first, found->second.second,
                  collect(found->second.first, wait_status));
            remove_tree(found->second.first.root);
            running.erase(found);
        }
    }

    void violation(const Injection& i, const std::string& what, const Outcome& outcome) {
        violations_.push_back(describe(i) + ": " + what + " [status " +
                              std::to_string(outcome.status) + "; " +
                              one_line(outcome.out + outcome.err) + "]");
    }

    // The end of what the tool said, on one line.
    static std::string one_line(const std::string& text) {
        std::string shown;
        for (char c : text) {
            shown += c == '\n' ? '|' : c;
        }
        return shown.size() > 300 ? shown.substr(shown.size() - 300) : shown;
    }

    // Which files the tool says it has done.
    std::set<std::string> reported_done(const Job& job, const Outcome& outcome) const {
        std::set<std::string> done;
        if (dictionary_tool(o_.tool)) {
            // a letter begun means the one before is done; the last line, all of them
            const bool finished = outcome.out.find("Hop, j'ai fini.") != std::string::npos;
            for (char letter = 'b'; letter <= 'z'; ++letter) {
                if (outcome.out.find(std::string(" la lettre ") + letter + "...") !=
                    std::string::npos) {
                    done.insert(std::string(1, static_cast<char>(letter - 1)) + ".dic");
                }
            }
            if (finished) {
                done.insert("z.dic");
            }
            return done;
        }
        for (const std::string& name : job.files) {
            if (outcome.out.find("Traitement de " + name + "...termine.") != std::string::npos) {
                done.insert(name);
            }
        }
        return done;
    }

    // The files an interrupted run says it put in place: for a dictionary tool, the letters up
    // to the one its interruption line names, none without that line.
    std::set<std::string> said_done_when_interrupted(const Job& job, const Outcome& outcome) const {
        if (!dictionary_tool(o_.tool)) {
            return reported_done(job, outcome);
        }
        std::set<std::string> done;
        const std::string line = "Interrompu apres la lettre ";
        const std::size_t at = outcome.err.find(line);
        if (at != std::string::npos && at + line.size() < outcome.err.size()) {
            const char last = outcome.err[at + line.size()];
            for (char letter = 'a'; letter <= last && letter <= 'z'; ++letter) {
                done.insert(std::string(1, letter) + ".dic");
            }
        }
        return done;
    }

    void check_interrupted(const Job& job, const Injection& i, const Outcome& outcome) {
        if (outcome.trace.find("--- " + o_.interrupt + " {") == std::string::npos) {
            return;  // the run took another way before it came to that call
        }
        ++reached_;
        if (outcome.status != 128 + o_.interrupt_number) {
            violation(i, "not ended by the signal", outcome);
        }
        const std::vector<std::string> now = contents_of(job);
        std::set<std::string> new_files;
        for (std::size_t f = 0; f < now.size(); ++f) {
            if (now[f] == after_[f]) {
                new_files.insert(job.files[f]);
            } else if (now[f] != before_[f]) {
                violation(i, job.files[f] + " is neither old nor new", outcome);
            }
        }
        const std::set<std::string> said = said_done_when_interrupted(job, outcome);
        for (const std::string& name : new_files) {
            if (said.count(name) == 0) {
                violation(i, name + " new but not said to be", outcome);
            }
        }
        for (const std::string& name : said) {
            if (new_files.count(name) == 0) {
                violation(i, name + " said to be done but not new", outcome);
            }
        }
        for (const std::string& name : reported_done(job, outcome)) {
            if (new_files.count(name) == 0) {
                violation(i, name + " reported done but not new", outcome);
            }
        }
        for (const std::string& name : names_in(job.dir)) {
            if (std::find(job.files.begin(), job.files.end(), name) == job.files.end()) {
                violation(i, "left " + name, outcome);
            }
        }
    }

    void check(const Job& job, const Injection& i, const Outcome& outcome) {
        if (!o_.interrupt.empty()) {
            check_interrupted(job, i, outcome);
            return;
        }
        if (outcome.trace.find("(INJECTED)") == std::string::npos) {
            return;  // the run took another way before it came to that call
        }
        ++reached_;
        const std::vector<std::string> now = contents_of(job);
        std::size_t new_files = 0;
        for (std::size_t f = 0; f < now.size(); ++f) {
            if (now[f] == after_[f]) {
                ++new_files;
            } else if (now[f] != before_[f]) {
                violation(i, job.files[f] + " is neither old nor new", outcome);
            }
        }
        for (const std::string& name : reported_done(job, outcome)) {
            const std::size_t f = static_cast<std::size_t>(
                std::find(job.files.begin(), job.files.end(), name) - job.files.begin());
            if (f < now.size() && now[f] != after_[f]) {
                violation(i, name + " reported done but not new", outcome);
            }
        }
        for (const std::size_t f : unflushed_files(job, outcome.trace)) {
            if (now[f] == after_[f] && before_[f] != after_[f]) {
                violation(i, job.files[f] + " in place though its new file was not flushed",
                          outcome);
            }
        }
        const std::string said = outcome.out + outcome.err;
        for (const std::string& name : names_in(job.dir)) {
            if (std::find(job.files.begin(), job.files.end(), name) == job.files.end() &&
                said.find(name) == std::string::npos) {
                violation(i, "left " + name + " without naming it", outcome);
            }
        }
        if (outcome.status == 0) {
            if (!allowed(i.call, i.line, i.error)) {
                violation(i, "a failed call that is no hint, and status 0", outcome);
            } else if (new_files != now.size()) {
                violation(i, "status 0 with files not done", outcome);
            }
            return;
        }
        if (outcome.status != 1) {
            violation(i, "ended by status " + std::to_string(outcome.status), outcome);
            return;
        }
        if (injected_on_directory(job, outcome.trace)) {
            const std::size_t at = outcome.trace.find("(INJECTED)");
            const std::string after = outcome.trace.substr(at);
            if (after.find("termine.") != std::string::npos ||
                after.find(" la lettre ") != std::string::npos ||
                after.find("Hop, j'ai fini.") != std::string::npos) {
                violation(i, "a file reported done after its directory flush failed", outcome);
            }
        }
        const auto texts = kCauseTexts.find(i.error);
        if (texts != kCauseTexts.end() && !texts->second.empty() &&
            std::none_of(texts->second.begin(), texts->second.end(), [&](const std::string& text) {
                return said.find(text) != std::string::npos;
            })) {
            violation(i, "no cause given", outcome);
        }
    }

    // The call whose result is on the line at `at`: that line, or where another thread's call
    // came between, the line that began it; without the thread.
    static std::string call_at(const std::string& trace, std::size_t at) {
        const std::size_t start = trace.rfind('\n', at);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        auto [thread, text] = split_thread(trace.substr(from, at - from));
        if (text.starts_with("<...")) {
            const std::string begun = "\n" + thread + " ";
            for (std::size_t before = trace.rfind(begun, from); before != std::string::npos;
                 before = before == 0 ? std::string::npos : trace.rfind(begun, before - 1)) {
                const std::size_t end = trace.find('\n', before + 1);
                const std::string line = trace.substr(before + 1, end - before - 1);
                if (line.find("<unfinished ...>") != std::string::npos) {
                    return split_thread(line).second;
                }
            }
        }
        return text;
    }

    static bool is_flush_call(const std::string& text) {
        return text.starts_with("fsync(") || text.starts_with("fdatasync(");
    }

    // Whether the first failed call was a flush of the files' directory.
    bool injected_on_directory(const Job& job, const std::string& trace) const {
        const std::string text = call_at(trace, trace.find("(INJECTED)"));
        return is_flush_call(text) && text.find("<" + job.dir + ">") != std::string::npos;
    }

    // The bytes of a string as strace shows it, from its opening quote at `at` to its closing
    // one or the end of what it shows.
    static std::string shown_bytes(const std::string& text, std::size_t at) {
        std::string bytes;
        for (std::size_t i = at + 1; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] != '\\' || i + 1 >= text.size()) {
                bytes += text[i];
                continue;
            }
            const char c = text[++i];
            if (c >= '0' && c <= '7') {
                int value = 0;
                for (int digits = 0;
                     digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7';
                     ++digits, ++i) {
                    value = value * 8 + (text[i] - '0');
                }
                --i;
                bytes += static_cast<char>(value);
            } else if (c == 'x' && i + 2 < text.size()) {
                bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                bytes += c == 'n'   ? '\n'
                         : c == 'r' ? '\r'
                         : c == 't' ? '\t'
                         : c == 'v' ? '\v'
                         : c == 'f' ? '\f'
                                    : c;
            }
        }
        return bytes;
    }

    // The files whose new file the run could not flush, known by what was written into that new
    // file (whichever thread flushed it): none of them may take its place.
    std::vector<std::size_t> unflushed_files(const Job& job, const std::string& trace) const {
        std::vector<std::size_t> files;
        for (std::size_t at = trace.find("(INJECTED)"); at != std::string::npos;
             at = trace.find("(INJECTED)", at + 1)) {
            const std::string text = call_at(trace, at);
            const std::size_t open = text.find('<');
            const std::size_t close = text.find('>', open);
            if (!is_flush_call(text) || open == std::string::npos || close == std::string::npos) {
                continue;
            }
            // "<dir/#123>(deleted)" for a file without a name
            std::string path = text.substr(open, close - open + 1);
            if (path == "<" + job.dir + ">") {
                continue;
            }
            if (text.compare(close + 1, 9, "(deleted)") == 0) {
                path += "(deleted)";
            }
            const std::size_t written = trace.rfind(path + ", \"", at);
            if (written == std::string::npos) {
                continue;
            }
            const std::string start = shown_bytes(trace, written + path.size() + 2);
            for (std::size_t f = 0; f < after_.size() && !start.empty(); ++f) {
                if (after_[f].starts_with(start)) {
                    files.push_back(f);
                }
            }
        }
        return files;
    }

    Options o_;
    std::string scratch_;
    std::vector<std::string> before_;
    std::vector<std::string> after_;
    std::vector<std::string> violations_;
    std::size_t reached_ = 0;
    std::size_t not_interrupted_ = 0;
};

// The options read here rather than by read_command_line.
bool take_option(Options& o, const std::string& name, const std::string& value) {
    if (name == "--show") {
        o.shown = std::stoul(value);
    } else if (name == "--interrupt") {
        o.interrupt = value;
        const std::map<std::string, int> numbers = {
            {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGUSR1", SIGUSR1}};
        const auto found = numbers.find(value);
        if (found == numbers.end()) {
            return false;
        }
        o.interrupt_number = found->second;
    } else if (name == "--jobs") {
        o.jobs = static_cast<unsigned>(std::stoul(value));
    } else {
        return false;
    }
    return true;
}

bool parse(int argc, char** argv, Options& o) {
    const voxa::powerloss::CommandLine<Options> line = {
        .flags = {{"--expect-violation", &Options::expect_violation}},
        .words = {{"--tool", &Options::tool},
                  {"--program", &Options::program},
                  {"--words", &Options::words},
                  {"--preload", &Options::preload}},
        .other = take_option,
    };
    return voxa::powerloss::read_command_line(argc, argv, line, o) && !o.tool.empty() &&
           !o.program.empty() && !o.words.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: voxa_syscall_sweep --tool TOOL --program PATH --words DIR "
                     "[--jobs N] [--show N] [--preload LIB] [--expect-violation] "
                     "[--interrupt SIGNAL]\n");
        return 2;
    }
    return Sweep(std::move(options)).run();
}
