// Runs one tool, unmodified, on a small word list or a few files with the recorder preloaded,
// then builds every state a power cut may leave at each point of the run (a seeded sample where
// there are too many), writes each into a scratch directory and checks that every file is
// wholly old or wholly new, and new once reported done. Prints how many states it examined.
//
//   voxa_powerloss_check --tool unremark --program PATH --recorder LIB [--words DIR]
//                        [--preload-first LIB] [--expect KIND] [--ordering subset|prefix]
//                        [--block BYTES] [--limit STATES] [--sample STATES] [--seed N] [--keep]
//
// --preload-first puts a shim before the recorder (a negative control that drops flushes); with
// --expect KIND the check passes only if it finds a broken state of that kind. Exit status: 0
// passed, 1 failed, 77 skipped (the programs cannot be preloaded here).
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "crash_model.h"
#include "tool_run.h"

extern char** environ;

namespace voxa::powerloss {
namespace {

constexpr int kSkipped = 77;

struct Arguments {
    std::string tool;
    std::string program;
    std::string recorder;
    std::string preload_first;
    std::string words;  // the word list the dictionary tools rewrite
    std::string expect;
    bool keep = false;
    bool programs_static = false;
    ModelOptions model;
    CheckOptions check;
};

// The options read here rather than by read_command_line.
bool take_option(Arguments& args, const std::string& name, const std::string& value) {
    if (name == "--ordering" && (value == "subset" || value == "prefix")) {
        args.model.ordering = value == "prefix" ? Ordering::prefix : Ordering::consistent_subset;
    } else if (name == "--block") {
        args.model.block_size = std::stoul(value);
    } else if (name == "--limit") {
        args.check.exhaustive_limit = std::stoul(value);
    } else if (name == "--sample") {
        args.check.sample_count = std::stoul(value);
    } else if (name == "--seed") {
        args.check.seed = std::stoull(value);
    } else {
        return false;
    }
    return true;
}

bool parse_arguments(int argc, char** argv, Arguments& args) {
    const CommandLine<Arguments> line = {
        .flags = {{"--keep", &Arguments::keep}, {"--static", &Arguments::programs_static}},
        .words = {{"--tool", &Arguments::tool},
                  {"--program", &Arguments::program},
                  {"--recorder", &Arguments::recorder},
                  {"--preload-first", &Arguments::preload_first},
                  {"--words", &Arguments::words},
                  {"--expect", &Arguments::expect}},
        .other = take_option,
    };
    if (!read_command_line(argc, argv, line, args)) {
        return false;
    }
    // the program starts in the directory it works on; links are kept, its name tells
    // lat2dos from dos2lat
    make_absolute({&args.program, &args.recorder, &args.preload_first, &args.words});
    return !args.tool.empty() && !args.program.empty() && !args.recorder.empty() &&
           args.model.block_size > 0;
}

struct Fixture {
    std::string dir;  // the tool works here
    std::vector<std::string> args;
    std::string input;
    bool dictionary = false;
    std::vector<std::string> targets;
};

bool make_fixture(const Arguments& args, const std::string& dir, Fixture& fixture,
                  std::string& error) {
    fixture.dir = dir;
    if (args.tool == "unremark" || args.tool == "numstrip" || args.tool == "headmark") {
        if (args.words.empty()) {
            error = "--words is needed for a dictionary tool";
            return false;
        }
        fixture.dictionary = true;
        fixture.input = "o\n";
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            const std::string name = std::string(1, letter) + ".dic";
            const std::string content = read_whole(args.words + "/" + name);
            if (!write_all(dir + "/" + name, content)) {
                error = "cannot write " + dir + "/" + name;
                return false;
            }
            fixture.targets.push_back(name);
        }
        // a file of the directory that no tool must touch
        return write_all(dir + "/lisez-moi.txt", "Liste de mots\r\n");
    }
    // the converter: several files, one of them over several write blocks, one empty, and for
    // the tools one over the batch's 32 MiB, which is converted and put in place alone between
    // the batches before and after it
    const bool to_latin = args.tool == "dos2lat" || args.tool == "exchange";
    std::vector<std::pair<std::string, std::string>> files = {
        {"lettre.txt", to_latin ? "Ch\x82re amie,\r\n\x88t\x82 \x85 No\x89l.\r\n"
                                : "Ch\xe8re amie,\nt\xe9t\xe9 \xe0 No\xebl.\n"},
        {"mots.txt", text_of(2 * 1024 * 1024 + 12345, to_latin, 1)},
        {"vide.txt", ""},
        {"court.txt", to_latin ? "fin\r\n" : "fin\n"},
    };
    if (args.tool != "exchange") {
        files.insert(files.begin() + 2, {"gros.txt", text_of(33 * 1024 * 1024, to_latin, 2)});
    }
    for (const auto& [name, content] : files) {
        if (!write_all(dir + "/" + name, content)) {
            error = "cannot write " + dir + "/" + name;
            return false;
        }
        fixture.args.push_back(name);
        fixture.targets.push_back(name);
    }
    return write_all(dir + "/garde.txt", "ne pas toucher\n");
}

// Starts the program with its output in regular files, as the recorder needs; its exit status,
// or -1 when it could not run or died by a signal.
int run(const Arguments& args, const Fixture& fixture, const std::string& scratch) {
    const std::string log = scratch + "/trace.log";
    const std::string in = scratch + "/in.txt";
    write_all(in, fixture.input);
    std::vector<std::string> env = environment_without(
        {"LD_PRELOAD", "VOXA", "VOXA_POWERLOSS_LOG", "ASAN_OPTIONS", "VOXA_FLUSH_THREADS"});
    // a batch's files flushed by several threads at once, whatever file system the scratch is on
    env.push_back("VOXA_FLUSH_THREADS=4");
    env.push_back("LD_PRELOAD=" + (args.preload_first.empty() ? "" : args.preload_first + ":") +
                  args.recorder);
    env.push_back("VOXA_POWERLOSS_LOG=" + log);
    // the sanitizers' runtime would refuse to come after a preloaded library
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    if (fixture.dictionary) {
        env.push_back("VOXA=" + fixture.dir);
    }
    const std::vector<char*> envp = null_ended(env);
    std::vector<std::string> words = {args.program};
    words.insert(words.end(), fixture.args.begin(), fixture.args.end());
    const std::vector<char*> argv = null_ended(words);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    const std::string out = scratch + "/out.txt";
    const std::string err = scratch + "/err.txt";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, fixture.dir.c_str());
    pid_t pid = -1;
    const int started =
        posix_spawn(&pid, args.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The model followed every call, or the names and contents it ends with are not those on disk.
bool model_matches_disk(const std::vector<TraceOp>& ops, const std::string& work,
                        const std::vector<InitialFile>& initial, const ModelOptions& options,
                        std::string& error) {
    CrashModel model(work, initial, options);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        bool changed = false;
        if (!model.apply(ops[i], i, error, changed)) {
            return false;
        }
    }
    return matches_disk(model, work, error);
}

void remove_tree(const std::string& dir) {
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) {
        std::cerr << "could not remove " << dir << "\n";
    }
}

int check(const Arguments& args) {
    if (args.programs_static) {
        std::cout << args.tool
                  << ": skipped, the programs are linked statically: LD_PRELOAD cannot record "
                     "them\n";
        return kSkipped;
    }
    if (std::getenv("VOXA_TEST_EMULATOR") != nullptr) {
        std::cout << args.tool
                  << ": skipped, the programs run under an emulator that LD_PRELOAD would "
                     "reach first\n";
        return kSkipped;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/voxa-powerloss-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "cannot make a scratch directory\n";
        return 1;
    }
    char resolved[PATH_MAX];
    // the recorder logs the kernel's own paths: links resolved
    const std::string scratch = realpath(pattern.c_str(), resolved) != nullptr ? resolved : pattern;
    const std::string work = scratch + "/work";
    const std::string replayed = scratch + "/replay";
    mkdir(work.c_str(), 0700);
    mkdir(replayed.c_str(), 0700);
    struct Cleanup {
        std::string dir;
        bool keep;
        ~Cleanup() {
            if (keep) {
                std::cout << "kept " << dir << "\n";
            } else {
                remove_tree(dir);
            }
        }
    } cleanup{scratch, args.keep};

    Fixture fixture;
    std::string error;
    if (!make_fixture(args, work, fixture, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    std::vector<InitialFile> initial;
    Promise promise;
    promise.targets = fixture.targets;
    promise.reported_done = fixture.dictionary ? letters_done : files_done;
    for (const std::string& name : {std::string("lisez-moi.txt"), std::string("garde.txt")}) {
        if (!inode_of(work + "/" + name).empty()) {
            initial.push_back({name, inode_of(work + "/" + name), read_whole(work + "/" + name)});
        }
    }
    for (const std::string& name : fixture.targets) {
        initial.push_back({name, inode_of(work + "/" + name), read_whole(work + "/" + name)});
        promise.old_content[name] = initial.back().content;
    }

    const int status = run(args, fixture, scratch);
    const std::string output = read_whole(scratch + "/out.txt");
    if (status != 0) {
        std::cerr << args.tool << " ended with status " << status << "\n"
                  << output << read_whole(scratch + "/err.txt");
        return 1;
    }
    bool any_changed = false;
    for (const std::string& name : fixture.targets) {
        promise.new_content[name] = read_whole(work + "/" + name);
        any_changed = any_changed || promise.new_content[name] != promise.old_content[name];
    }
    if (!any_changed) {
        std::cerr << args.tool << " changed no file: the check would prove nothing\n";
        return 1;
    }
    std::vector<TraceOp> ops;
    if (!parse_trace(read_whole(scratch + "/trace.log"), ops, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    if (ops.empty()) {
        std::cerr << args.tool << ": the recorder logged nothing; was it preloaded?\n";
        return 1;
    }

    if (!model_matches_disk(ops, work, initial, args.model, error)) {
        std::cerr << args.tool << ": the recorder missed a call: " << error << "\n";
        return 1;
    }

    CheckOptions options = args.check;
    options.scratch = replayed;
    const CheckResult result = check_run(ops, work, initial, promise, output, args.model, options);
    std::cout << args.tool << ": " << fixture.targets.size() << " files, " << ops.size()
              << " calls recorded, " << result.points << " crash points, " << result.states
              << " crash states examined";
    if (result.sampled_points == 0) {
        std::cout << ", all there are";
    } else {
        std::cout << ", all there are at " << result.points - result.sampled_points
                  << " points, and at " << result.sampled_points << " points with more than "
                  << options.exhaustive_limit << " a seeded sample (seed " << options.seed
                  << ") of " << options.sample_count << " each";
    }
    std::cout << " (blocks of " << args.model.block_size << " bytes; unflushed name operations: "
              << (args.model.ordering == Ordering::prefix ? "a prefix of each directory's"
                                                          : "any consistent subset")
              << ")\n";
    if (result.violated) {
        std::cout << result.report;
    }
    if (!args.expect.empty()) {
        if (result.violated && result.kind == args.expect) {
            std::cout << args.tool << ": the checker found the " << args.expect
                      << " it must find here\n";
            return 0;
        }
        std::cout << args.tool << ": the checker should have found " << args.expect
                  << (result.violated ? ", it found " + result.kind : ", it found nothing") << "\n";
        return 1;
    }
    if (result.violated) {
        std::cout << args.tool << ": a power cut can break the promise (" << result.kind << ")\n";
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace voxa::powerloss

int main(int argc, char** argv) {
    voxa::powerloss::Arguments args;
    if (!voxa::powerloss::parse_arguments(argc, argv, args)) {
        std::cerr << "usage: voxa_powerloss_check --tool NAME --program PATH --recorder LIB "
                     "[--words DIR] [--preload-first LIB] [--expect KIND] "
                     "[--ordering subset|prefix] [--block BYTES] [--limit STATES] "
                     "[--sample STATES] [--seed N] [--keep] [--static]\n";
        return 2;
    }
    return voxa::powerloss::check(args);
}
