// The programs under test as the build made them: the one table every test runs them from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "program_runner.h"

namespace voxa::testing {

// As a user starts them: on Windows from a full DOS-form path.
extern const std::string kHeadmark;
extern const std::string kNumstrip;
extern const std::string kUnremark;
extern const std::string kDos2lat;
extern const std::string kLat2dos;  // the link or copy beside dos2lat

// A run of the converter on `files`, in `cwd` when one is given, with nothing on standard input:
// the program must never wait for it.
ProgramRun converter_run(std::vector<std::string> files, const std::string& cwd = "",
                         const std::string& program = kDos2lat);

// What the converter makes of a whole file that it converts, by the plain rule, a byte at a time:
// to Latin, every CR dropped and every other byte mapped; to IBM, every byte mapped, and a CR
// given to each LF that does not come right after one.
enum class Way { to_latin, to_ibm };
std::string converted(std::string_view text, Way way);

}  // namespace voxa::testing
