// The comment block that frames each letter file of the distribution form.
#pragma once

#include <string>

namespace voxa {

class FileReplacement;

// The 24 lines before the entries of a letter (given in lower case), each ended by an LF.
std::string letter_header(char letter);
// The 3 lines after them.
std::string letter_footer(char letter);

// The same, written to the new letter file: the header and footer writers of headmark's profile.
void write_letter_header(char letter, FileReplacement& out);
void write_letter_footer(char letter, FileReplacement& out);

}  // namespace voxa
