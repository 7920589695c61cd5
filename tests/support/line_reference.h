// The plain statement of the rewrite's rules, one byte at a time: the oracle that the tests, the
// fuzzers and the benchmarks hold the line copier to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace voxa {

// LF, CR LF and CRs followed by LF each end one line; any other CR ends a line by itself (old
// Mac files). A Ctrl-Z that is the very last byte is the DOS end-of-file mark and is dropped.
// Every other byte, NUL included, is part of a line. A last line without a line end still counts.
std::vector<std::string> split_lines_reference(std::string_view data);

}  // namespace voxa
