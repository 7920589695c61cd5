// dos2lat / lat2dos: converts text files in place between the IBM PC form (code page 437, CR LF
// line ends) and the Unix form (ISO 8859-1, bare LF).
#pragma once

#include <cstddef>

namespace voxa {

// The reference kernels, one block at a time. They keep no state between calls, so a file may be
// cut into blocks anywhere. `out` must not overlap `in`.

// Drops every CR, wherever it stands, and maps the other bytes. `out` needs room for n bytes;
// returns the number written.
std::size_t convert_ibm_to_latin(const unsigned char* in, std::size_t n, unsigned char* out);

// Writes a CR before every LF and maps every byte. `out` needs room for
// latin_to_ibm_max_output(n) bytes; returns the number written.
std::size_t convert_latin_to_ibm(const unsigned char* in, std::size_t n, unsigned char* out);
constexpr std::size_t latin_to_ibm_max_output(std::size_t n) {
    return 2 * n;
}

// The whole program: argv[0] picks the direction, the other arguments name the files, which are
// converted from the last to the first. Returns the exit status, 0 or 1.
int convert_files(int argc, char** argv);

}  // namespace voxa
