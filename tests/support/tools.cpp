#include "tools.h"

#include <utility>

namespace voxa::testing {

const std::string kHeadmark = native_path(HEADMARK_PATH);
const std::string kNumstrip = native_path(NUMSTRIP_PATH);
const std::string kUnremark = native_path(UNREMARK_PATH);
const std::string kDos2lat = native_path(DOS2LAT_PATH);
const std::string kLat2dos = native_path(LAT2DOS_PATH);

ProgramRun converter_run(std::vector<std::string> files, const std::string& cwd,
                         const std::string& program) {
    ProgramRun run;
    run.program = program;
    run.args = std::move(files);
    run.no_input = true;
    run.cwd = cwd;
    return run;
}

}  // namespace voxa::testing
