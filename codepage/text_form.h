// What a file's bytes say of its form, gathered block by block as it is converted, so that a
// file already in the form a direction gives is left as it is and a run done again converts
// nothing twice. Line ends (seen apart) tell DOS from Unix text; they do not tell the code page,
// which the accented letters do: French text in code page 437 has its small accented letters at
// 0x80 to 0x9F, where ISO 8859-1 has control codes only, and in ISO 8859-1 at 0xE0 to 0xFF, where
// code page 437 has Greek letters and mathematical signs. The side with more of its own letters
// wins.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codepage/utf8_check.h"

namespace voxa {

struct TextSigns {
    std::uint64_t bytes = 0;
    std::uint64_t ibm_letters = 0;    // bytes that only code page 437 text has
    std::uint64_t latin_letters = 0;  // bytes that only ISO 8859-1 text has
    unsigned char head[4] = {};       // the first bytes of the file, for a byte-order mark
    Utf8Scan utf8;
};

// Feeds the next `n` bytes of the file to the signs.
void scan_text(TextSigns& signs, const unsigned char* in, std::size_t n);
// The same, one byte at a time: what scan_text must agree with.
void scan_text_reference(TextSigns& signs, const unsigned char* in, std::size_t n);

enum class CodePage {
    unknown,  // ASCII only, UTF-8, or as many signs of each: only the line ends can tell
    ibm,      // code page 437
    latin,    // ISO 8859-1, or Windows text
};

// After the whole file, or as far as it was read.
CodePage code_page_of(const TextSigns& signs);

// Text in units wider than a byte, which both directions would only damage; told by its
// byte-order mark, as Notepad and PowerShell write it.
enum class WideText { none, utf16, utf32 };

// From the first four bytes, or all of a shorter file: final once 4 bytes were seen.
WideText wide_text_of(const TextSigns& signs);

}  // namespace voxa
