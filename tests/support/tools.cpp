#include "tools.h"

#include <utility>

#include "codepage/tables.h"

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

std::string converted(std::string_view text, Way way) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    char before = '\0';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (way == Way::to_latin) {
            if (c != '\r') {
                out += static_cast<char>(ibm_to_latin(byte));
            }
        } else {
            if (c == '\n' && before != '\r') {
                out += '\r';
            }
            out += static_cast<char>(latin_to_ibm(byte));
        }
        before = c;
    }
    return out;
}

}  // namespace voxa::testing
