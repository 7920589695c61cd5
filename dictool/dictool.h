// The core shared by headmark, numstrip and unremark: find the word list, say what will be done,
// ask for confirmation, then rewrite the 26 letter files a.dic to z.dic in place.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "console/console.h"  // asks_help_or_version, flush_standard_output
#include "dictool/line_rules.h"
#include "platform/platform.h"
#include "safefile/safe_file.h"  // ProgramArguments

namespace voxa {

class FileReplacement;

// Writes a block of lines for one letter (given in lower case) to the new letter file.
using BlockWriter = void (*)(char letter, FileReplacement& out);

// What tells the three tools apart.
struct ToolProfile {
    const char* display_name;  // in the banner: "UNREMARK"
    const char* version;
    const char* intro_name;  // how the question before the run names the tool: "Unremark"
    // What the tool does, printed in order after "<intro_name> va modifier..." and the directory.
    std::span<const char* const> intro_lines;
    // Printed after them: what is done to a DOS text's line ends, where intro_lines do not say it.
    std::span<const char* const> intro_closing = {};
    const char* executable_name;  // as installed, without the host's program suffix
    const char* progress_format;  // takes the letter for its %c
    LineRule line_rule;
    BlockWriter write_header = nullptr;  // null for the tools that frame nothing
    BlockWriter write_footer = nullptr;
    const char* help_summary;  // what the tool does, for --help; lines end with \n
};

// The three tools.
extern const ToolProfile kHeadmark;
extern const ToolProfile kNumstrip;
extern const ToolProfile kUnremark;

// A tool's whole program: --help and --version answered, or the run; returns the exit status.
int dictionary_tool_main(const ToolProfile& profile, int argc, char** argv);
// The whole run of a tool; returns the exit status, 0 or 1.
int run_dictionary_tool(const ToolProfile& profile, const char* invocation_path);
void print_version_banner(const ToolProfile& profile);
// unseen: the question could not be written out, so no answer counts.
enum class Confirmation { proceed, refuse, unseen };
Confirmation confirm_changes(const ToolProfile& profile);

// For a command line that asks_help_or_version accepts, answered without the dialogue; any other
// arguments are ignored, as always. Prints the usage or the version line to standard output;
// returns the exit status, 0 unless standard output could not be written.
int print_help_or_version(const ToolProfile& profile, const char* request);

// Where the letter files are, decided once per run.
void find_dictionary_dir(const char* invocation_path);
// Finds, from the path the program was started by, the directory it lives in, and remembers it
// for the rest of the run.
void program_dir(const char* invocation_path);
// What the last program_dir found ("" when the host cannot tell).
const std::string& remembered_program_dir();
const std::string& dictionary_dir();
std::string letter_file_name(char letter);
void print_install_help(const ToolProfile& profile);

// 0 when all 26 letters were rewritten, 1 at the first failure (already reported).
int rewrite_letter_files(const ToolProfile& profile);

}  // namespace voxa
