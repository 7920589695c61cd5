// dos2lat / lat2dos --help and --version.
#pragma once

#include <string>

namespace voxa {

// The program's own name, without its directory: "/usr/bin/dos2lat" and "C:\\BIN\\DOS2LAT.EXE"
// are dos2lat and DOS2LAT.EXE.
std::string program_name(const std::string& invocation);

// For a command line that asks_help_or_version accepts; any other command line names files,
// whatever they look like: ./--help is a file called --help. Prints the usage for the direction the
// program was started in, naming it by the file name of `invocation` (the lower-cased path it was
// started under), or the package's version lines, to standard output. Returns the exit status, 0
// unless standard output could not be written.
int print_converter_help_or_version(const std::string& invocation, bool to_latin,
                                    const char* request);

}  // namespace voxa
