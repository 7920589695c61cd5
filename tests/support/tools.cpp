#include "tools.h"

#include "program_runner.h"

namespace voxa::testing {

const std::string kHeadmark = native_path(HEADMARK_PATH);
const std::string kNumstrip = native_path(NUMSTRIP_PATH);
const std::string kUnremark = native_path(UNREMARK_PATH);
const std::string kDos2lat = native_path(DOS2LAT_PATH);
const std::string kLat2dos = native_path(LAT2DOS_PATH);

}  // namespace voxa::testing
