// How the test runner shows a case of a parameterized test: by its label, never as raw bytes.
#pragma once

#include <ostream>

namespace voxa::testing {

// For any case with a `label`; a test file takes it into its own namespace with
// `using testing::PrintTo;`, where the runner looks for it.
template <typename Case>
requires requires(const Case& c) {
    *static_cast<std::ostream*>(nullptr) << c.label;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

}  // namespace voxa::testing
