// The crash-state model on small traces written as the recorder writes them: the named temporary
// file and rename of today's replacement, the O_TMPFILE, link and exchange of the one to come and
// its fallback without the exchange, each also with the flushes dropped that the promise rests on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "case_label.h"
#include "crash_model.h"
#include "program_runner.h"

namespace voxa::powerloss {
namespace {

using testing::PrintTo;

std::string hex(const std::string& text) {
    if (text.empty()) {
        return "-";
    }
    std::string out;
    for (unsigned char c : text) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

// A run in the recorder's own format, and what it printed.
struct Trace {
    std::string text;
    std::string output;
    int next_inode = 100;

    void line(const std::string& kind, const std::string& rest) {
        text += kind + " " + std::to_string(output.size()) + " 0 " + rest + "\n";
    }
    void print(const std::string& what) { output += what; }
    std::string new_inode() { return "801:" + std::to_string(next_inode++); }
    void open(const std::string& inode, char type, int flags, const std::string& path) {
        line("open", "3 " + inode + " " + type + " " + std::to_string(flags) + " " + hex(path));
    }
    void write(const std::string& inode, long long offset, const std::string& data) {
        line("write", inode + " " + std::to_string(offset) + " " + hex(data));
    }
    void truncate(const std::string& inode, std::size_t size) {
        line("trunc", inode + " " + std::to_string(size));
    }
    void fsync(const std::string& inode) { line("fsync", inode + " f -"); }
    void fsync_dir(const std::string& path) {
        open("801:2", 'd', O_RDONLY | O_DIRECTORY, path);
        line("fsync", "801:2 d " + hex(path));
        line("close", "3");
    }
    void rename(unsigned flags, const std::string& from, const std::string& to) {
        line("rename", std::to_string(flags) + " " + hex(from) + " " + hex(to));
    }
    void link(const std::string& inode, const std::string& to, const std::string& source) {
        line("link", inode + " " + hex(to) + " " + hex(source));
    }
    void unlink(const std::string& path) { line("unlink", "0 " + hex(path)); }
};

struct Flushes {
    bool file = true;
    bool directory = true;
};

constexpr unsigned kExchange = 2;  // RENAME_EXCHANGE

// Today's replacement of /r/NAME: a named temporary file, renamed over the old one.
void named_replacement(Trace& trace, const std::string& name, const std::string& content,
                       Flushes flushes) {
    const std::string inode = trace.new_inode();
    const std::string temp = "/r/" + name + ".tmp-Ab12Cd";
    trace.open(inode, 'f', O_WRONLY | O_CREAT | O_EXCL, temp);
    trace.line("alloc", inode + " 1 0 65536");
    trace.write(inode, 0, content);
    trace.truncate(inode, content.size());
    if (flushes.file) {
        trace.fsync(inode);
    }
    trace.line("close", "3");
    trace.rename(0, temp, "/r/" + name);
    if (flushes.directory) {
        trace.fsync_dir("/r");
    }
    trace.print("done " + name + "\n");
}

// The replacement to come: an O_TMPFILE file, given a temporary name once flushed, exchanged
// with the old file, whose name it then removes.
void exchange_replacement(Trace& trace, const std::string& name, const std::string& content,
                          Flushes flushes) {
    const std::string inode = trace.new_inode();
    const std::string temp = "/r/" + name + ".tmp-Ab12Cd";
    trace.open(inode, 'f', O_TMPFILE | O_WRONLY | O_CLOEXEC, "/r");
    trace.write(inode, 0, content);
    trace.truncate(inode, content.size());
    if (flushes.file) {
        trace.fsync(inode);
    }
    trace.link(inode, temp, "/proc/self/fd/3");
    trace.rename(kExchange, temp, "/r/" + name);
    trace.unlink(temp);
    if (flushes.directory) {
        trace.fsync_dir("/r");
    }
    trace.line("close", "3");
    trace.print("done " + name + "\n");
}

// The fallback where the exchange is refused: the O_TMPFILE file named, then renamed over.
void unnamed_then_renamed(Trace& trace, const std::string& name, const std::string& content,
                          Flushes flushes) {
    const std::string inode = trace.new_inode();
    const std::string temp = "/r/" + name + ".tmp-Ab12Cd";
    trace.open(inode, 'f', O_TMPFILE | O_WRONLY | O_CLOEXEC, "/r/.");
    trace.write(inode, 0, content);
    if (flushes.file) {
        trace.line("fdatasync", inode + " f -");
    }
    trace.link(inode, temp, "/r/#123 (deleted)");
    trace.rename(0, temp, "/r/" + name);
    if (flushes.directory) {
        trace.fsync_dir("/r");
    }
    trace.print("done " + name + "\n");
}

std::set<std::string> done_lines(std::string_view out) {
    std::set<std::string> done;
    for (std::size_t at = out.find("done "); at != std::string_view::npos;
         at = out.find("done ", at + 1)) {
        done.insert(std::string(out.substr(at + 5, out.find('\n', at) - at - 5)));
    }
    return done;
}

struct Files {
    std::vector<InitialFile> initial = {{"a.txt", "801:10", "old a\n"},
                                        {"b.txt", "801:11", std::string(5000, 'b')},
                                        {"keep.txt", "801:12", "untouched\n"}};
    std::map<std::string, std::string> after = {{"a.txt", "new a, longer\n"},
                                                {"b.txt", std::string(6000, 'B')}};
};

CheckResult check(const Trace& trace, ModelOptions model = {}, CheckOptions options = {}) {
    const Files run;
    Promise promise;
    promise.targets = {"a.txt", "b.txt"};
    for (const InitialFile& file : run.initial) {
        if (file.name != "keep.txt") {
            promise.old_content[file.name] = file.content;
        }
    }
    promise.new_content = run.after;
    promise.reported_done = done_lines;
    std::vector<TraceOp> ops;
    std::string error;
    EXPECT_TRUE(parse_trace(trace.text, ops, error)) << error;
    const voxa::testing::ScratchDir scratch;
    options.scratch = scratch.path();
    return check_run(ops, "/r", run.initial, promise, trace.output, model, options);
}

using Replacement = void (*)(Trace&, const std::string&, const std::string&, Flushes);

struct Sequence {
    const char* label;
    Replacement replace;
};

class EverySequence : public ::testing::TestWithParam<Sequence> {
  protected:
    Trace run(Flushes flushes) const {
        Trace trace;
        const Files files;
        GetParam().replace(trace, "b.txt", files.after.at("b.txt"), flushes);
        GetParam().replace(trace, "a.txt", files.after.at("a.txt"), flushes);
        return trace;
    }
};

// The flush before the name and the flush of the directory before the report: every crash
// state is old or new, under either ordering of the unflushed name operations.
TEST_P(EverySequence, HoldsTheirPromiseWithBothFlushes) {
    for (Ordering ordering : {Ordering::consistent_subset, Ordering::prefix}) {
        const CheckResult result = check(run({}), {64, ordering});
        EXPECT_FALSE(result.violated) << result.report;
        EXPECT_GT(result.states, result.points);
    }
}

// Without the file's flush the new name may come to hold a file whose data is lost.
TEST_P(EverySequence, WithoutTheFileFlushLoseData) {
    const CheckResult result = check(run({false, true}));
    ASSERT_TRUE(result.violated);
    EXPECT_EQ(result.kind, "data-loss") << result.report;
    EXPECT_NE(result.report.find("b.txt holds neither"), std::string::npos) << result.report;
    EXPECT_NE(result.report.find("0 of 2 unflushed blocks written"), std::string::npos)
        << result.report;
}

// Without the directory's flush a file reported done may still be the old one.
TEST_P(EverySequence, WithoutTheDirectoryFlushBreakTheReport) {
    const CheckResult result = check(run({true, false}));
    ASSERT_TRUE(result.violated);
    EXPECT_EQ(result.kind, "report-after-done") << result.report;
    EXPECT_NE(result.report.find("b.txt was reported done"), std::string::npos) << result.report;
}

INSTANTIATE_TEST_SUITE_P(Replacements, EverySequence,
                         ::testing::Values(Sequence{"named", named_replacement},
                                           Sequence{"exchange", exchange_replacement},
                                           Sequence{"unnamed", unnamed_then_renamed}),
                         [](const auto& info) { return std::string(info.param.label); });

CrashModel follow(const Trace& trace, ModelOptions options = {}) {
    CrashModel model("/r", Files().initial, options);
    std::vector<TraceOp> ops;
    std::string error;
    EXPECT_TRUE(parse_trace(trace.text, ops, error)) << error;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        bool changed = false;
        EXPECT_TRUE(model.apply(ops[i], i, error, changed)) << error;
    }
    return model;
}

std::set<std::string> holders_of(const std::vector<NameOutcome>& outcomes,
                                 const std::string& name) {
    std::set<std::string> inodes;
    for (const NameOutcome& outcome : outcomes) {
        const auto at = outcome.names.find(name);
        inodes.insert(at == outcome.names.end() ? "missing" : at->second);
    }
    return inodes;
}

// Which names a crash may leave after the unflushed operations of one replacement.
TEST(NameOutcomes, KeepOnlyWhatTheKeptOperationsCouldHaveDone) {
    struct Case {
        const char* label;
        Replacement replace;
        Ordering ordering;
        std::size_t outcomes;
    };
    // named: {}, {create}, {create, rename}: the rename alone never finds its source.
    // exchange: {}, {link}, {link, exchange}, {link, exchange, unlink}; the unlink finds the
    // old file under the temporary name only after the exchange.
    const Case cases[] = {
        {"named, any subset", named_replacement, Ordering::consistent_subset, 3},
        {"named, prefix", named_replacement, Ordering::prefix, 3},
        {"exchange, any subset", exchange_replacement, Ordering::consistent_subset, 4},
        {"exchange, prefix", exchange_replacement, Ordering::prefix, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Trace trace;
        c.replace(trace, "a.txt", "new", {true, false});
        const CrashModel model = follow(trace, {4096, c.ordering});
        const std::vector<NameOutcome> outcomes = name_outcomes(model, 1024);
        EXPECT_EQ(outcomes.size(), c.outcomes);
        // a.txt is never lost: old or the new inode
        EXPECT_EQ(holders_of(outcomes, "a.txt"), (std::set<std::string>{"801:10", "801:100"}));
    }
}

// Two files renamed, one directory flush missing: under any consistent subset the second rename
// may survive while the first is lost; a prefix never keeps the second without the first.
TEST(NameOutcomes, SubsetsReachBeyondPrefixes) {
    Trace trace;
    named_replacement(trace, "b.txt", "x", {true, false});
    named_replacement(trace, "a.txt", "y", {true, false});
    auto b_old_a_new = [](const std::vector<NameOutcome>& outcomes) {
        for (const NameOutcome& outcome : outcomes) {
            if (outcome.names.at("b.txt") == "801:11" && outcome.names.at("a.txt") == "801:101") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(
        b_old_a_new(name_outcomes(follow(trace, {4096, Ordering::consistent_subset}), 1024)));
    EXPECT_FALSE(b_old_a_new(name_outcomes(follow(trace, {4096, Ordering::prefix}), 1024)));
}

// A file's fsync makes its data durable, never its name; the directory's flush does that.
TEST(NameOutcomes, AFlushedFileIsNotYetNamed) {
    Trace trace;
    const std::string inode = trace.new_inode();
    trace.open(inode, 'f', O_WRONLY | O_CREAT | O_EXCL, "/r/c.txt");
    trace.write(inode, 0, "c");
    trace.fsync(inode);
    EXPECT_EQ(holders_of(name_outcomes(follow(trace), 1024), "c.txt"),
              (std::set<std::string>{"missing", inode}));
    trace.fsync_dir("/r");
    EXPECT_EQ(holders_of(name_outcomes(follow(trace), 1024), "c.txt"),
              (std::set<std::string>{inode}));
}

// An O_TMPFILE file that is flushed but never linked leaves nothing behind.
TEST(NameOutcomes, AnUnnamedFileIsNeverReached) {
    Trace trace;
    const std::string inode = trace.new_inode();
    trace.open(inode, 'f', O_TMPFILE | O_WRONLY, "/r");
    trace.write(inode, 0, "data");
    trace.fsync(inode);
    trace.fsync_dir("/r");
    for (const NameOutcome& outcome : name_outcomes(follow(trace), 1024)) {
        for (const auto& [name, held] : outcome.names) {
            EXPECT_NE(held, inode) << name;
        }
    }
}

// A file's content as a state shows it: the bytes a terminal would hide, escaped.
std::string shown(const std::string& content) {
    std::string text;
    for (char c : content) {
        text += c == '\0' ? std::string("\\0") : c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return text;
}

// The named files of one state, "name=content" or "name missing", in the order given.
std::string state_of(const Names& names, const std::vector<std::string>& looked_at,
                     const std::function<std::string(const std::string&)>& content_of) {
    std::string text;
    for (const std::string& name : looked_at) {
        const auto at = names.find(name);
        text +=
            (text.empty() ? "" : " ") +
            (at == names.end() ? name + " missing" : name + "=" + shown(content_of(at->second)));
    }
    return text;
}

// Every state a crash may leave of the named files: each name outcome, and in it every choice
// of the unflushed data of each inode it reaches.
std::set<std::string> crash_states(const CrashModel& model,
                                   const std::vector<std::string>& looked_at) {
    std::set<std::string> states;
    for (const NameOutcome& outcome : name_outcomes(model, 1024)) {
        std::vector<std::string> inodes;
        std::vector<DataSpace> spaces;
        for (const auto& [name, inode] : outcome.names) {
            if (!model.inodes().at(inode).pending.empty() &&
                std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) {
                inodes.push_back(inode);
                spaces.emplace_back(model.inodes().at(inode), model.options().block_size);
            }
        }
        std::vector<std::vector<std::size_t>> digits;
        for (const DataSpace& space : spaces) {
            digits.emplace_back(space.radices().size(), 0);
        }
        for (;;) {
            states.insert(state_of(outcome.names, looked_at, [&](const std::string& inode) {
                const auto s = std::find(inodes.begin(), inodes.end(), inode) - inodes.begin();
                return s < static_cast<long>(inodes.size())
                           ? spaces[static_cast<std::size_t>(s)].content(
                                 digits[static_cast<std::size_t>(s)])
                           : model.inodes().at(inode).current;
            }));
            // the next choice, odometer-wise over every digit of every space
            std::size_t s = 0;
            std::size_t d = 0;
            for (; s < spaces.size(); ++s) {
                for (d = 0; d < digits[s].size(); ++d) {
                    if (++digits[s][d] < spaces[s].radices()[d]) {
                        break;
                    }
                    digits[s][d] = 0;
                }
                if (d < digits[s].size()) {
                    break;
                }
            }
            if (s == spaces.size()) {
                break;
            }
        }
    }
    return states;
}

// The states a crash may leave after each kind of call, and the files the run itself ends with.
TEST(CrashModel, FollowsEachKindOfCall) {
    struct Case {
        const char* label;
        void (*run)(Trace&);
        std::vector<std::string> looked_at;
        std::set<std::string> states;
        std::string after;
    };
    const Case cases[] = {
        {"a rename replaces its target",
         [](Trace& trace) {
             trace.open("801:100", 'f', O_WRONLY | O_CREAT | O_EXCL, "/r/c.txt");
             trace.write("801:100", 0, "new");
             trace.fsync("801:100");
             trace.rename(0, "/r/c.txt", "/r/a.txt");
             trace.fsync_dir("/r");
         },
         {"a.txt", "c.txt"},
         {"a.txt=new c.txt missing"},
         "a.txt=new c.txt missing"},
        {"an open with O_TRUNC empties the file",
         [](Trace& trace) {
             trace.open("801:10", 'f', O_WRONLY | O_TRUNC, "/r/a.txt");
             trace.write("801:10", 0, "x");
             trace.fsync("801:10");
         },
         {"a.txt"},
         {"a.txt=x"},
         "a.txt=x"},
        {"a truncation cuts the file",
         [](Trace& trace) {
             trace.open("801:100", 'f', O_WRONLY | O_CREAT | O_EXCL, "/r/c.txt");
             trace.write("801:100", 0, "abcdef");
             trace.truncate("801:100", 2);
             trace.fsync("801:100");
             trace.fsync_dir("/r");
         },
         {"c.txt"},
         {"c.txt=ab"},
         "c.txt=ab"},
        {"sync makes names and data durable",
         [](Trace& trace) {
             trace.open("801:100", 'f', O_WRONLY | O_CREAT | O_EXCL, "/r/c.txt");
             trace.write("801:100", 0, "c");
             trace.text += "sync 0 0\n";
         },
         {"a.txt", "c.txt"},
         {"a.txt=old a\\n c.txt=c"},
         "a.txt=old a\\n c.txt=c"},
        {"a rename between directories waits for the flush of both",
         [](Trace& trace) {
             trace.rename(0, "/r/a.txt", "/r/sub/a.txt");
             trace.fsync_dir("/r");
         },
         {"a.txt", "sub/a.txt"},
         {"a.txt=old a\\n sub/a.txt missing", "a.txt missing sub/a.txt=old a\\n"},
         "a.txt missing sub/a.txt=old a\\n"},
        {"a flushed file keeps its data under a later unflushed write",
         [](Trace& trace) {
             trace.open("801:100", 'f', O_WRONLY | O_CREAT | O_EXCL, "/r/c.txt");
             trace.write("801:100", 0, "AAAA");
             trace.fsync("801:100");
             trace.fsync_dir("/r");
             trace.write("801:100", 4, "BB");
         },
         {"c.txt"},
         {"c.txt=AAAA", "c.txt=AAAA\\0\\0", "c.txt=AAAABB"},
         "c.txt=AAAABB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Trace trace;
        c.run(trace);
        const CrashModel model = follow(trace);
        EXPECT_EQ(crash_states(model, c.looked_at), c.states);
        EXPECT_EQ(
            state_of(model.names(), c.looked_at,
                     [&](const std::string& inode) { return model.inodes().at(inode).current; }),
            c.after);
    }
}

// Which calls can change the states a crash may leave: those the check looks again after.
TEST(CrashModel, SaysWhichCallsChangeTheStates) {
    Trace trace;
    trace.open("801:100", 'f', O_WRONLY | O_CREAT | O_EXCL, "/r/c.txt");  // a new name
    trace.write("801:100", 0, "c");
    trace.fsync("801:100");
    trace.fsync("801:100");  // nothing left to flush
    trace.fsync_dir("/r");   // open, fsync, close of the directory
    trace.rename(0, "/r/c.txt", "/r/d.txt");
    trace.rename(0, "/elsewhere/x", "/elsewhere/y");
    trace.truncate("801:100", 0);
    trace.unlink("/r/d.txt");
    const std::vector<bool> expected = {true,  true, true,  false, false, true,
                                        false, true, false, true,  true};
    CrashModel model("/r", Files().initial, {});
    std::vector<TraceOp> ops;
    std::string error;
    ASSERT_TRUE(parse_trace(trace.text, ops, error)) << error;
    ASSERT_EQ(ops.size(), expected.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        bool changed = false;
        ASSERT_TRUE(model.apply(ops[i], i, error, changed)) << error;
        EXPECT_EQ(changed, expected[i]) << "#" << i << " " << describe(ops[i], model);
    }
}

// A rename before the data's flush may lose the data, even when the flush comes right after:
// the check must look at the point between the two.
TEST(CrashModel, ChecksThePointRightAfterARename) {
    const Files files;
    const std::string temp = "/r/a.txt.tmp-Ab12Cd";
    Trace trace;
    trace.open("801:100", 'f', O_WRONLY | O_CREAT | O_EXCL, temp);
    trace.write("801:100", 0, files.after.at("a.txt"));
    trace.rename(0, temp, "/r/a.txt");
    trace.fsync("801:100");
    trace.fsync_dir("/r");
    trace.print("done a.txt\n");
    const CheckResult result = check(trace);
    ASSERT_TRUE(result.violated);
    EXPECT_EQ(result.kind, "data-loss") << result.report;
    EXPECT_NE(result.report.find("before #3"), std::string::npos) << result.report;
}

// Unflushed data by block: each block old or as any write left it, and any size it had.
TEST(DataSpace, KeepsEachBlockAndSizeIndependently) {
    Inode inode;
    inode.durable = "AAAAAAAA";  // two 4-byte blocks
    DataOp first;
    first.offset = 2;
    first.bytes = "bbbbbbbb";  // blocks 0 and 1, and a third
    first.index = 1;
    DataOp second;
    second.offset = 0;
    second.bytes = "c";  // block 0 again
    second.index = 2;
    inode.pending = {first, second};
    const DataSpace space(inode, 4);
    // sizes 8 and 10; block 0: AAAA, AAbb, cAbb; block 1: AAAA, bbbb; block 2: "", "bb"
    EXPECT_EQ(space.count(), 2u * 3u * 2u * 2u);
    std::set<std::string> contents;
    std::vector<std::size_t> digits(space.radices().size(), 0);
    for (;;) {
        contents.insert(space.content(digits));
        std::size_t d = 0;
        while (d < digits.size() && ++digits[d] == space.radices()[d]) {
            digits[d++] = 0;
        }
        if (d == digits.size()) {
            break;
        }
    }
    using namespace std::string_literals;
    for (const std::string& expected :
         {"AAAAAAAA"s, "cAbbbbbbbb"s, "AAbbAAAA"s, "cAbbAAAA\0\0"s, "AAAAbbbbbb"s}) {
        EXPECT_EQ(contents.count(expected), 1u) << expected;
    }
    EXPECT_EQ(contents.count(std::string("AAAAAAAA\0\0", 10)), 1u) << "the size alone kept";
}

// Past the limit a point's states are drawn, at most as many as asked, with the seed: the same
// draw each time, and still enough to catch a file renamed before its data was flushed.
TEST(CrashModel, SamplesAPointWithTooManyStates) {
    const Files files;
    CheckOptions options;
    options.exhaustive_limit = 16;
    options.sample_count = 40;
    for (bool flushed : {true, false}) {
        SCOPED_TRACE(flushed ? "flushed" : "not flushed");
        Trace trace;
        named_replacement(trace, "b.txt", files.after.at("b.txt"), {flushed, true});
        // 6000 bytes in blocks of 64: 94 blocks, far more states than the limit
        const CheckResult first = check(trace, {64, Ordering::consistent_subset}, options);
        const CheckResult again = check(trace, {64, Ordering::consistent_subset}, options);
        EXPECT_EQ(first.violated, !flushed) << first.report;
        EXPECT_EQ(first.report, again.report);
        EXPECT_EQ(first.states, again.states);
        if (!flushed) {
            // the data is reachable unflushed only where the flush is missing
            EXPECT_EQ(first.kind, "data-loss");
            EXPECT_GT(first.sampled_points, 0u);
            EXPECT_LE(first.sampled_states, first.sampled_points * options.sample_count);
        }
    }
}

// The kernel gives the old file's inode number, free once it was replaced, to the next
// temporary file: a new, empty file, not the old one's content under a new name.
TEST(CrashModel, AReusedInodeNumberIsANewFile) {
    Trace trace;
    const Files files;
    named_replacement(trace, "b.txt", files.after.at("b.txt"), {});
    // a.txt's temporary file gets b.txt's old number; its content is shorter, and as for an
    // empty file, no truncation follows
    const std::string reused = "801:11";
    const std::string temp = "/r/a.txt.tmp-Ab12Cd";
    trace.open(reused, 'f', O_WRONLY | O_CREAT | O_EXCL, temp);
    trace.write(reused, 0, files.after.at("a.txt"));
    trace.fsync(reused);
    trace.rename(0, temp, "/r/a.txt");
    trace.fsync_dir("/r");
    trace.print("done a.txt\n");
    const CheckResult result = check(trace);
    EXPECT_FALSE(result.violated) << result.report;
}

// A call the model did not see shows up as a name that holds another file than it thinks.
TEST(CrashModel, RefusesATraceThatMissedACall) {
    Trace trace;
    trace.open("801:99", 'f', O_RDONLY, "/r/a.txt");  // a.txt is 801:10
    CrashModel model("/r", Files().initial, {});
    std::vector<TraceOp> ops;
    std::string error;
    ASSERT_TRUE(parse_trace(trace.text, ops, error)) << error;
    bool changed = false;
    EXPECT_FALSE(model.apply(ops[0], 0, error, changed));
    EXPECT_NE(error.find("was not recorded"), std::string::npos) << error;
}

}  // namespace
}  // namespace voxa::powerloss
