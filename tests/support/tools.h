// The programs under test as the build made them: the one table every test runs them from.
#pragma once

#include <string>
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

}  // namespace voxa::testing
