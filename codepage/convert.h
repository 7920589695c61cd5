// dos2lat / lat2dos: converts text files in place between the IBM PC form (code page 437, CR LF
// line ends) and the Unix form (ISO 8859-1, bare LF).
#pragma once

namespace voxa {

// The whole program: argv[0] picks the direction, the other arguments name the files, which are
// converted from the last to the first. Returns the exit status, 0 or 1.
int convert_files(int argc, char** argv);

}  // namespace voxa
