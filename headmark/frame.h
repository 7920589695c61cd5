// The comment block that frames each letter file of the distribution form.
#pragma once

namespace voxa {

class FileReplacement;

// 24 lines before the entries of a letter (given in lower case).
void write_letter_header(char letter, FileReplacement& out);
// 3 lines after them.
void write_letter_footer(char letter, FileReplacement& out);

}  // namespace voxa
