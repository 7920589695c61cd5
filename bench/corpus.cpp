/*
 * Builds reproducible French sample data for the benchmarks from a pool of ISO 8859-1 words. The
 * pool is either read from the system's French word list or generated from syllables, and callers
 * pass it back in to get running text or dictionary files by letter. Words stay in ISO 8859-1
 * while they are chosen and assigned to a letter, and become code page 437 only on output. Each
 * random generator is local and seeded, so equal pools, sizes and seeds give equal bytes.
 */
#include "corpus.h"

#include <algorithm>
#include <fstream>
#include <random>

#include "codepage/tables.h"

namespace voxa::bench {
namespace {

// The list is UTF-8; words with a character beyond ISO 8859-1 are left out.
bool utf8_to_latin(const std::string& utf8, std::string& latin) {
    latin.clear();
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            latin += static_cast<char>(b);
        } else if ((b & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            // The two-byte form gives its low five and six bits: C3 A9 becomes 0xC0 | 0x29 = 0xE9.
            // The increment consumes the continuation byte.
            const unsigned code =
                ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3Fu);
            if (code > 0xFF) {
                return false;
            }
            latin += static_cast<char>(code);
        } else {
            return false;
        }
    }
    return !latin.empty();
}

std::vector<std::string> made_up_words() {
    static const char* const syllables[] = {
        "ba",   "be",    "b\xe9", "ca", "ch\xe9", "co",  "de",    "d\xe9", "fa",      "f\xe8",
        "ga",   "g\xea", "je",    "la", "l\xe8",  "ma",  "m\xe9", "na",    "ni",      "no",
        "pa",   "p\xe9", "que",   "ra", "r\xe9",  "sa",  "s\xe9", "ta",    "t\xe9",   "tion",
        "tre",  "va",    "v\xe9", "ou", "ai",     "eu",  "ment",  "ette",  "i\xe8re", "\xe7on",
        "\xe0", "mi",    "lu",    "po", "ron",    "teur"};
    // The fixed seed and plain remainders, rather than a library distribution, keep the sequence
    // the same across standard libraries. Repeated words are kept.
    std::mt19937 random(437);
    std::vector<std::string> words;
    for (int i = 0; i < 200000; ++i) {
        std::string word;
        const int count = 1 + static_cast<int>(random() % 4);
        for (int s = 0; s < count; ++s) {
            word += syllables[random() % std::size(syllables)];
        }
        words.push_back(word);
    }
    return words;
}

std::string to_ibm(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(latin_to_ibm(static_cast<unsigned char>(c)));
    }
    return text;
}

// The letter file a word goes to, accents and capitals aside; -1 for none.
int letter_of(const std::string& word) {
    // The slash holds the place of the division sign at 0xF7, which the test below keeps out.
    static const char folded[] = "aaaaaaaceeeeiiiidnooooo/ouuuuyty";  // 0xE0 to 0xFF
    auto c = static_cast<unsigned char>(word[0]);
    if (c >= 'A' && c <= 'Z') {
        c = static_cast<unsigned char>(c - 'A' + 'a');
    } else if (c >= 0xC0 && c != 0xD7 && c != 0xF7) {
        // Setting bit 0x20 brings capitals onto the small letters' row: 0xC9 becomes 0xE9, index
        // 9, hence 'e'.
        c = static_cast<unsigned char>(folded[(c | 0x20) - 0xE0]);
    }
    return c >= 'a' && c <= 'z' ? c - 'a' : -1;
}

std::string text(const Words& words, std::size_t size, std::uint32_t seed, const char* line_end) {
    std::mt19937 random(seed);
    std::string out;
    out.reserve(size + 200);
    while (out.size() < size) {
        const int count = 6 + static_cast<int>(random() % 9);
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                out += ' ';
            }
            // The list must not be empty, or the remainder divides by zero.
            out += words.list[random() % words.list.size()];
        }
        out += line_end;
    }
    // The last line usually overshoots, so the cut gives exactly the size asked for and may fall
    // inside a word or between CR and LF.
    out.resize(size);
    return out;
}

}  // namespace

Words french_words() {
    Words words;
    std::ifstream list("/usr/share/dict/french");
    std::string line;
    std::string latin;
    while (std::getline(list, line)) {
        if (utf8_to_latin(line, latin)) {
            words.list.push_back(latin);
        }
    }
    // A list that cannot be opened yields no lines, and so ends in the fallback as a very short
    // one does.
    if (words.list.size() >= 1000) {
        words.source = "wfrench (/usr/share/dict/french)";
    } else {
        words.list = made_up_words();
        // voxa_bench_inputs recognises the fallback by the "made-up" at the start of this string.
        words.source = "made-up French syllables (wfrench is not installed)";
    }
    return words;
}

Words made_up_french_words() {
    return {made_up_words(), "made-up French syllables"};
}

std::string latin_text(const Words& words, std::size_t size, std::uint32_t seed) {
    return text(words, size, seed, "\n");
}

std::string ibm_text(const Words& words, std::size_t size, std::uint32_t seed) {
    return to_ibm(text(words, size, seed, "\r\n"));
}

LetterFiles letter_files_of(const Words& words) {
    LetterFiles files;
    for (const std::string& word : words.list) {
        const int letter = letter_of(word);
        if (letter >= 0) {
            // The letter is found before converting, since letter_of reads ISO 8859-1 bytes.
            files[letter] += to_ibm(word) + "\r\n";
        }
    }
    return files;
}

LetterFiles word_list(const Words& words, std::size_t size, std::uint32_t seed) {
    std::array<std::vector<std::string>, 26> by_letter;
    std::size_t all = 0;
    for (const std::string& word : words.list) {
        const int letter = letter_of(word);
        if (letter >= 0) {
            by_letter[letter].push_back(to_ibm(word));
            ++all;
        }
    }
    std::mt19937 random(seed);
    LetterFiles files;
    for (int letter = 0; letter < 26; ++letter) {
        std::vector<std::string>& list = by_letter[letter];
        // Sorting brings equal prefixes together for the grouping below; the order is that of code
        // page 437 bytes, so accented letters follow 'z'.
        std::sort(list.begin(), list.end());
        const char capital = static_cast<char>('A' + letter);
        std::string& out = files[letter];
        out = std::string("# Lettre ") + capital + " de la liste de travail\r\n" +
              "# revue en 1997, puis en 2004\r\n# une entree par ligne\r\n\r\n";
        if (list.empty()) {
            continue;
        }
        // each letter gets its share of the size, as in a real list
        const std::size_t share = size / all * list.size() + size % all * list.size() / all;
        // A list too short for its share is written again in further passes.
        for (int pass = 1; out.size() < share; ++pass) {
            std::string group;
            for (const std::string& word : list) {
                // The group starts empty, so the first word of a pass always opens one.
                if (word.compare(0, 3, group) != 0) {
                    group = word.substr(0, 3);
                    out += "\r\n# " + group + "\r\n";
                }
                if (random() % 40 == 0) {
                    // a place, capitalised, with its postal code
                    std::string place = word;
                    place[0] = capital;
                    out += place + "\t" + std::to_string(10000 + random() % 85000) + "\r\n";
                }
                out += word + "\r\n";
                // This leaves only the word loop: the closing comment of the pass is still
                // written, taking the file a little past its share.
                if (out.size() >= share) {
                    break;
                }
            }
            out += "# fin de la passe " + std::to_string(pass) + "\r\n";
        }
    }
    return files;
}

}  // namespace voxa::bench
