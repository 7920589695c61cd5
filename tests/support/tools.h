// The programs under test as the build made them: the one table every test runs them from.
#pragma once

#include <string>

namespace voxa::testing {

// As a user starts them: on Windows from a full DOS-form path.
extern const std::string kHeadmark;
extern const std::string kNumstrip;
extern const std::string kUnremark;
extern const std::string kDos2lat;
extern const std::string kLat2dos;  // the link or copy beside dos2lat

}  // namespace voxa::testing
