/*
 * Starts a program with its input in a file or /dev/null and its output on two pipes. A thread per
 * pipe empties it, so the program cannot stall on one full pipe while the other is being read.
 * send() and ended() act while it runs; wait() reaps it, joins the readers and only then takes
 * out_ and err_, which belong to those threads until the joins. wait() is for one call, and the
 * destructor makes it when nobody else has.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace voxa::testing {
namespace {

// Takes over `fd` and closes it. End of file comes only when every copy of the pipe's write end is
// closed, including any that the program's own children inherited.
std::string drain(int fd) {
    std::string text;
    char block[65536];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got > 0) {
            text.append(block, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return text;
}

// The caller's environment with the run's changes; VOXA only when the run gives it.
std::vector<std::string> environment_for(const ProgramRun& run) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        // Names to be changed are dropped here and appended below, so none appears twice: with
        // {"LANG", "C"} and {"TZ", nullopt}, LANG=C is added once and TZ is gone.
        bool changed = name == "VOXA";
        for (const auto& change : run.env) {
            changed = changed || change.first == name;
        }
        if (!changed) {
            env.push_back(text);
        }
    }
    for (const auto& [name, value] : run.env) {
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    return env;
}

// The pointers lead into `words`, which must stay alive and unchanged while the list is in use.
// The closing null is what exec expects.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    for (auto& word : words) {
        list.push_back(word.data());
    }
    list.push_back(nullptr);
    return list;
}

int input_fd(const ProgramRun& run) {
    if (run.no_input) {
        return open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    std::string name = temp_root() + "/voxa-test-input-XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot make the input file");
    }
    // The file lives on through its descriptor, so nothing is left to clean up however the test
    // ends.
    unlink(name.c_str());
    if (write(fd, run.input.data(), run.input.size()) != static_cast<ssize_t>(run.input.size())) {
        throw std::runtime_error("cannot write the input");
    }
    // The child's descriptor shares this offset; without the rewind the program would start at end
    // of file.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

void set_disposition(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

ChildProgram::ChildProgram(const ProgramRun& run, std::vector<int> ignored_signals) {
    const ExecCommand command = exec_command(run);
    std::vector<std::string> env_words = environment_for(run);
    std::vector<char*> envp = pointers(env_words);

    int in = input_fd(run);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Everything is prepared before the fork: the child of a process with threads may only make
    // plain system calls until it execs.
    pid_ = start_program(command, envp.data(), [&] {
        // The originals close at the exec; the copies made by dup2 do not carry that flag and stay
        // open.
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        enter_run_directory_and_limits(run);
        // An ignored signal stays ignored across an exec, so what the test process ignores must be
        // undone here. The caller's own choices follow, to win over these defaults.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
            set_disposition(sig, SIG_DFL);
        }
        if (run.ignore_sigxfsz) {
            set_disposition(SIGXFSZ, SIG_IGN);
        }
        for (int sig : ignored_signals) {
            set_disposition(sig, SIG_IGN);
        }
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives the exec too.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        become_run_user(run);
    });
    close(in);
    // While this process held a write end, the readers would never see end of file and wait()
    // would hang in its joins.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    out_reader_ = std::thread([this] { out_ = drain(out_fd_); });
    err_reader_ = std::thread([this] { err_ = drain(err_fd_); });
}

ChildProgram::~ChildProgram() {
    // wait() also joins the readers: destroying a thread that is still joinable ends the test
    // process.
    if (!waited_) {
        kill(pid_, SIGKILL);
        wait();
    }
}

void ChildProgram::send(int signal) const {
    kill(pid_, signal);
}

bool ChildProgram::ended() const {
    if (waited_) {
        return true;
    }
    // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid then stays 0, which tells
    // the two apart.
    siginfo_t info = {};
    // WNOWAIT: the zombie stays for wait(), which collects its resource usage
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

FinishedRun ChildProgram::wait() {
    FinishedRun finished;
    int status = 0;
    struct rusage usage = {};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    waited_ = true;
    out_reader_.join();
    err_reader_.join();
    if (WIFEXITED(status)) {
        finished.result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        finished.result.signal = WTERMSIG(status);
    }
    finished.result.out = std::move(out_);
    finished.result.err = std::move(err_);
    finished.peak_rss_kib = usage.ru_maxrss;
    return finished;
}

FinishedRun run_measured(const ProgramRun& run, std::vector<int> ignored_signals) {
    ChildProgram child(run, std::move(ignored_signals));
    return child.wait();
}

}  // namespace voxa::testing
