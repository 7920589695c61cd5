// The texts the benchmarks work on, made of French words: from Debian's wfrench list when it is
// installed, made up from French syllables otherwise. The same seed gives the same text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace voxa::bench {

// ISO 8859-1 words, and where they came from.
struct Words {
    std::vector<std::string> list;
    std::string source;
};
Words french_words();
// The made-up words alone, whatever is installed: the same text on every machine.
Words made_up_french_words();

// Lines of 6 to 14 words, about 110 bytes: ISO 8859-1 with LF, or code page 437 with CR LF.
std::string latin_text(const Words& words, std::size_t size, std::uint32_t seed = 1);
std::string ibm_text(const Words& words, std::size_t size, std::uint32_t seed = 1);

// A working word list of about `size` bytes in all, code page 437 with CR LF as on DOS: each
// letter file opens with a comment block, has a comment and an empty line before each group of
// words with the same first two letters, and a place with its postal code now and then.
using LetterFiles = std::array<std::string, 26>;
LetterFiles word_list(const Words& words, std::size_t size, std::uint32_t seed = 1);
// The words themselves, each once, in the letter file of its first letter: code page 437 with
// CR LF, in the order of the list.
LetterFiles letter_files_of(const Words& words);

}  // namespace voxa::bench
