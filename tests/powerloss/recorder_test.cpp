// The recorder, preloaded into a probe that makes each call once through each name the C library
// offers for it: every one is logged, in order, with its data, and the model that follows the log
// ends with the very names and contents on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "crash_model.h"

// A scratch directory holds the probe's working directory and, beside it, the log, so the log
// stays out of the tree being compared. The test spawns the probe with an environment that names
// the preloaded library and the log, waits for a clean exit and parses the log into records. Those
// are checked twice: as short text lines against a fixed list, then by replaying them through
// CrashModel. The second check needs the probe's files still on disk, so removal comes last.
extern char** environ;

namespace voxa::powerloss {
namespace {

// The records about files in `dir`, one short line each.
std::vector<std::string> summary(const std::vector<TraceOp>& ops, const std::string& dir) {
    // The slash is part of the prefix, so with dir "/tmp/s/p" the path "/tmp/s/p/a" yields "a",
    // while "/tmp/s/p2/a" and the directory itself are refused. On refusal `name` keeps its old
    // value.
    auto inside = [&](const std::string& path, std::string& name) {
        if (path.compare(0, dir.size() + 1, dir + "/") != 0) {
            return false;
        }
        name = path.substr(dir.size() + 1);
        return true;
    };
    std::vector<std::string> lines;
    std::string a;
    std::string b;
    for (const TraceOp& op : ops) {
        switch (op.kind) {
            case OpKind::open:
                if (op.type == 'f' && inside(op.path, a)) {
                    // O_TMPFILE includes the O_DIRECTORY bit on Linux, so the whole mask is
                    // compared; a plain non-zero test would also match O_DIRECTORY alone.
                    lines.push_back((op.flags & O_TMPFILE) == O_TMPFILE ? "open O_TMPFILE"
                                                                        : "open " + a);
                }
                break;
            case OpKind::write:
                // No path test is made here, nor for truncations, allocations and syncs: each such
                // record in the log adds a line.
                lines.push_back("write " + std::to_string(op.offset) + " " + op.data);
                break;
            case OpKind::truncate:
                lines.push_back("trunc " + std::to_string(op.length));
                break;
            case OpKind::allocate:
                lines.push_back("alloc " + std::to_string(op.flags) + " " +
                                std::to_string(op.offset) + " " + std::to_string(op.length));
                break;
            case OpKind::range_sync:
                lines.push_back("range");
                break;
            case OpKind::file_sync:
            case OpKind::data_sync:
                lines.push_back(std::string(op.kind == OpKind::file_sync ? "fsync" : "fdatasync") +
                                (op.type == 'd' ? " dir" : " file"));
                break;
            case OpKind::rename:
                // Both ends must lie in `dir`; a rename that crosses its border gives no line.
                if (inside(op.path, a) && inside(op.path2, b)) {
                    lines.push_back("rename " + std::to_string(op.flags) + " " + a + " " + b);
                }
                break;
            case OpKind::link:
                if (inside(op.path, a)) {
                    lines.push_back("link " + a);
                }
                break;
            case OpKind::unlink:
                if (inside(op.path, a)) {
                    lines.push_back("unlink " + a);
                }
                break;
            case OpKind::sync_all:
                lines.push_back("sync");
                break;
            // Closes are left out of the text but stay in `ops`, so the model still receives them.
            case OpKind::close:
                break;
        }
    }
    return lines;
}

TEST(Recorder, LogsEveryCallThroughEveryName) {
#ifdef VOXA_PROGRAMS_STATIC
    GTEST_SKIP() << "the programs are linked statically: LD_PRELOAD cannot record them";
#endif
    if (std::getenv("VOXA_TEST_EMULATOR") != nullptr) {
        GTEST_SKIP() << "the programs run under an emulator that LD_PRELOAD would reach first";
    }
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/powerloss-recorder-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Paths are matched as text in summary(), so symbolic links in the temporary path are resolved
    // first to give one spelling.
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(pattern.c_str(), resolved), nullptr);
    const std::string scratch = resolved;
    const std::string dir = scratch + "/p";
    const std::string log = scratch + "/log";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);

    std::vector<std::string> env;
    for (char** at = environ; *at != nullptr; ++at) {
        env.push_back(*at);
    }
    env.push_back(std::string("LD_PRELOAD=") + RECORDER_PATH);
    env.push_back("VOXA_POWERLOSS_LOG=" + log);
    // AddressSanitizer otherwise stops a program when another library is loaded ahead of its
    // runtime, as a preloaded one is.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    // These pointers refer to the strings in `env`, which must not grow from here until the spawn.
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = PROBE_PATH;
    std::string where = dir;
    char* argv[] = {program.data(), where.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe failed";

    std::vector<TraceOp> ops;
    std::string error;
    ASSERT_TRUE(parse_trace(read_whole(log), ops, error)) << error;
    // Order and repeats count. In the renames, flag 2 swaps two existing names and flag 1 refuses
    // to replace a target: b goes to b3, is swapped to c2, then moves to d and e.
    const std::vector<std::string> expected = {
        "open a",         "write 0 hello", "write 1 XY",     "write 3 Z",      "write 5 abcd",
        "write 20 abcd",  "write 30 ab",   "trunc 28",       "trunc 29",       "alloc 0 0 40",
        "alloc 1 0 4096", "alloc 0 0 48",  "range",          "fdatasync file", "fsync file",
        "open b",         "open b2",       "open c",         "open c",         "open c",
        "open a",         "open a",        "rename 0 b b3",  "rename 0 c c2",  "rename 2 b3 c2",
        "rename 1 c2 d",  "rename 0 d e",  "link a2",        "link a3",        "open O_TMPFILE",
        "write 0 t",      "link t1",       "open O_TMPFILE", "link t2",        "unlink a2",
        "unlink a3",      "fsync dir",     "fsync dir",      "sync",           "sync",
    };
    EXPECT_EQ(summary(ops, dir), expected);

    CrashModel model(dir, {}, {});
    for (std::size_t i = 0; i < ops.size(); ++i) {
        bool changed = false;
        ASSERT_TRUE(model.apply(ops[i], i, error, changed)) << error;
    }
    // A mismatch here does not end the test, so the scratch directory is still removed; a failed
    // ASSERT above returns early and leaves it behind.
    EXPECT_TRUE(matches_disk(model, dir, error)) << error;
    if (std::system(("rm -rf '" + scratch + "'").c_str()) != 0) {
        ADD_FAILURE() << "could not remove " << scratch;
    }
}

}  // namespace
}  // namespace voxa::powerloss
