// Another program that appends to a file while dos2lat replaces it, over and over: counts the
// appends that the replacement undid. Not a test (it races, and a million trials take minutes):
//   voxa_bench_lease_race --program PATH [--trials N] [--jobs J] [--dir DIR] [--env NAME=VALUE]
// Each trial makes a small DOS text file, starts the program on it and, after a random wait
// around the time a run takes to reach its commit, appends a line to the file by its name, as
// `echo >> file` does. Then the append must be in the file, or the program must have said that
// it replaced the file in spite of another program; an append missing after "termine." or after
// "laisse intact" is a loss. Exits 1 when there was one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kText = "caf\x82 cr\x8ame\r\nligne deux\r\n\x85 la fin\r\n";
constexpr const char* kAppended = "# ajout\n";

struct Options {
    std::string program;
    std::string dir;
    std::vector<std::string> env;
    long trials = 2000;  // a CI-sized default; a million for the record
    unsigned jobs = 4;
};

struct Counts {
    std::atomic<long> trials{0};
    std::atomic<long> appended{0};      // appends whose write went through
    std::atomic<long> kept{0};          // the append is in the file afterwards
    std::atomic<long> told{0};          // missing, and the program said it replaced the file anyway
    std::atomic<long> lost{0};          // missing, and the program said done, or left intact
    std::atomic<long> refused{0};       // the program met the file open for writing and left it
    std::atomic<long> failed{0};        // the trial itself could not be run
    std::atomic<long> told_changed{0};  // the program said the file changed while it worked
};

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_new(const std::string& path, const std::string& content) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && written;
}

// Starts the program on `file` in `dir`, its output to `out`.
pid_t start(const Options& o, const std::string& dir, const std::string& file,
            const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env_words;
    for (char** e = environ; *e != nullptr; ++e) {
        env_words.emplace_back(*e);
    }
    env_words.insert(env_words.end(), o.env.begin(), o.env.end());
    std::vector<char*> envp;
    for (std::string& word : env_words) {
        envp.push_back(word.data());
    }
    envp.push_back(nullptr);
    const std::string path = dir + "/" + file;
    std::vector<char*> argv = {const_cast<char*>(o.program.c_str()),
                               const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, o.program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// How long a run takes from its start to its end, the middle of a few.
std::chrono::microseconds typical_run(const Options& o, const std::string& dir) {
    std::vector<long> times;
    for (int i = 0; i < 40; ++i) {
        if (!write_new(dir + "/t.txt", kText)) {
            break;
        }
        const auto begun = Clock::now();
        const pid_t pid = start(o, dir, "t.txt", dir + "/out");
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            break;
        }
        times.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun).count()));
    }
    if (times.empty()) {
        return std::chrono::microseconds(0);
    }
    std::sort(times.begin(), times.end());
    return std::chrono::microseconds(times[times.size() / 2]);
}

void run_trials(const Options& o, unsigned job, long trials, std::chrono::microseconds typical,
                Counts& counts) {
    const std::string dir = o.dir + "/job-" + std::to_string(job);
    mkdir(dir.c_str(), 0755);
    const std::string file = dir + "/f.txt";
    const std::string out = dir + "/out";
    std::mt19937_64 random(job * 7919u + 1);
    // the commit comes at the end of a run: most waits fall in its last third, some beyond
    std::uniform_int_distribution<long> wait(typical.count() / 2, typical.count() * 6 / 5);
    const std::string text = kText;
    for (long trial = 0; trial < trials; ++trial) {
        if (!write_new(file, text)) {
            ++counts.failed;
            continue;
        }
        const auto begun = Clock::now();
        const pid_t pid = start(o, dir, "f.txt", out);
        if (pid < 0) {
            ++counts.failed;
            continue;
        }
        const long waited = wait(random);
        const auto at = begun + std::chrono::microseconds(waited);
        while (Clock::now() < at) {
            // a spin: a sleep would wake too late, and too evenly
        }
        bool appended = false;
        const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            const auto length = static_cast<ssize_t>(std::strlen(kAppended));
            appended = write(fd, kAppended, static_cast<std::size_t>(length)) == length;
            close(fd);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) {
            ++counts.failed;
            continue;
        }
        ++counts.trials;
        if (!appended) {
            continue;  // the name was missing for an instant: nothing to lose
        }
        ++counts.appended;
        const std::string said = read_all(out);
        if (said.find("(fichier utilise par un autre programme)") != std::string::npos &&
            said.find("remplace malgre tout") == std::string::npos) {
            ++counts.refused;  // it found the file open for writing: left as it was
        }
        if (said.find("a change pendant le traitement") != std::string::npos) {
            ++counts.told_changed;
        }
        if (read_all(file).find(kAppended) != std::string::npos) {
            ++counts.kept;
        } else if (said.find("remplace malgre tout") != std::string::npos) {
            ++counts.told;
        } else {
            ++counts.lost;
            std::fprintf(stderr, "lost, appended after %ld us: %s", waited, said.c_str());
        }
    }
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--program") {
            o.program = value;
        } else if (name == "--trials") {
            o.trials = std::stol(value);
        } else if (name == "--jobs") {
            o.jobs = static_cast<unsigned>(std::stoul(value));
        } else if (name == "--dir") {
            o.dir = value;
        } else if (name == "--env") {
            o.env.push_back(value);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !o.program.empty() && o.jobs > 0 && o.trials > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: voxa_bench_lease_race --program PATH [--trials N] [--jobs J] "
                     "[--dir DIR] [--env NAME=VALUE]\n");
        return 2;
    }
    const bool own_dir = o.dir.empty();
    if (own_dir) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/voxa-race-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 2;
        }
        o.dir = pattern;
    }
    const std::chrono::microseconds typical = typical_run(o, o.dir);
    if (typical.count() == 0) {
        std::fprintf(stderr, "%s cannot be run\n", o.program.c_str());
        return 2;
    }
    Counts counts;
    std::vector<std::thread> workers;
    for (unsigned job = 0; job < o.jobs; ++job) {
        const long share = o.trials / o.jobs + (job < o.trials % o.jobs ? 1 : 0);
        workers.emplace_back(run_trials, std::cref(o), job, share, typical, std::ref(counts));
    }
    // a line now and then, so that a long run shows how it goes
    for (;;) {
        const long done = counts.trials.load() + counts.failed.load();
        if (done >= o.trials) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (counts.trials.load() / 50000 != done / 50000) {
            std::fprintf(stderr, "%ld trials, %ld lost\n", counts.trials.load(),
                         counts.lost.load());
        }
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::printf(
        "%ld trials (a run takes about %ld us), %ld appends made: %ld kept, %ld told "
        "(replaced anyway), %ld lost; %ld runs found the file in use, %ld saw it change; %ld "
        "trials could not be run\n",
        counts.trials.load(), static_cast<long>(typical.count()), counts.appended.load(),
        counts.kept.load(), counts.told.load(), counts.lost.load(), counts.refused.load(),
        counts.told_changed.load(), counts.failed.load());
    for (unsigned job = 0; job < o.jobs; ++job) {
        const std::string dir = o.dir + "/job-" + std::to_string(job);
        for (const char* name : {"/f.txt", "/out"}) {
            unlink((dir + name).c_str());
        }
        rmdir(dir.c_str());
    }
    unlink((o.dir + "/t.txt").c_str());
    unlink((o.dir + "/out").c_str());
    if (own_dir) {
        rmdir(o.dir.c_str());
    }
    return counts.lost.load() == 0 && counts.failed.load() == 0 ? 0 : 1;
}
