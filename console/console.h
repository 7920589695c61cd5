// What every tool does the same way with its standard streams.
#pragma once

namespace voxa {

// Flushes standard output; false, after saying so on standard error, when it cannot be written.
bool flush_standard_output();

// True for a command line of exactly one argument, --help or --version (or the host's own help
// option). Any other command line is the tool's ordinary work.
bool asks_help_or_version(int argc, char** argv);
// For a request that asks_help_or_version accepted: the version rather than the usage.
bool asks_version(const char* request);

// The host's name in the banners, e.g. "Linux" or "Win32".
const char* platform_tag();

}  // namespace voxa
