// A built program started in its own process and left running, so that a test can act while it
// works: signal it, watch its directory, start a second run beside it, measure its memory.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"

namespace voxa::testing {

struct FinishedRun {
    ProgramResult result;
    // The largest resident set of the process, in KiB. It includes what the test itself had
    // resident when it forked, so a test that measures keeps its own memory small.
    long peak_rss_kib = 0;
};

class ChildProgram {
  public:
    // Takes everything ProgramRun offers. Output goes to pipes, which no write limit applies to,
    // so a limit under test binds the program's files only. `ignored_signals` are ignored from
    // the start, as nohup or a shell's background job leaves them.
    explicit ChildProgram(const ProgramRun& run, std::vector<int> ignored_signals = {});
    // A program still running is killed: no test leaves one behind.
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return pid_; }
    void send(int signal) const;
    // True once the process has ended; it stays waitable.
    bool ended() const;
    FinishedRun wait();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::thread out_reader_;
    std::thread err_reader_;
    bool waited_ = false;
};

FinishedRun run_measured(const ProgramRun& run, std::vector<int> ignored_signals = {});

}  // namespace voxa::testing
