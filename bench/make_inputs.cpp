// Writes the inputs of run-benchmarks.sh and cost-guard.sh:
//   voxa_bench_inputs [--made-up] KIND PATH SIZE
// KIND is one of
//   ibm-text FILE SIZE      code page 437 text with CR LF
//   ibm-files DIR COUNT     COUNT files f0000.txt... of 4 KB each, cut in turn from one such text
//   latin-text FILE SIZE    ISO 8859-1 text with LF
//   utf16-text FILE SIZE    the same text in UTF-16 little-endian with its byte order mark
//   word-list DIR SIZE      a.dic to z.dic, SIZE bytes in all
//   french-list DIR 0       a.dic to z.dic holding the words of wfrench, each once; fails
//                           without wfrench
//   long-lines DIR SIZE     a.dic to z.dic with three lines of SIZE bytes: a comment in a.dic,
//                           a word in b.dic, a word ending in a digit in c.dic
// and prints where the words came from. --made-up takes the made-up words even where wfrench is
// installed, so that every machine writes the same bytes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "corpus.h"

namespace {

// Closes `out`, written to `path`, and says so when not all of it could be written.
bool close_written(std::ofstream& out, const std::string& path) {
    out.close();
    if (!out) {
        std::fprintf(stderr, "voxa_bench_inputs: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return close_written(out, path);
}

// `prefix`, `size` times `filler`, then `suffix`, without holding the line.
bool write_long_line_file(const std::string& path, const std::string& prefix, char filler,
                          std::size_t size, const std::string& suffix) {
    std::ofstream out(path, std::ios::binary);
    out << prefix;
    const std::string block(1 << 20, filler);
    for (std::size_t left = size; left > 0 && out;) {
        const std::size_t n = left < block.size() ? left : block.size();
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    out << suffix;
    return close_written(out, path);
}

bool write_long_lines(const std::string& dir, std::size_t size) {
    bool ok = write_long_line_file(dir + "/a.dic", "# ", 'c', size, "\r\namot\r\n") &&
              write_long_line_file(dir + "/b.dic", "", 'b', size, "\r\nbmot\r\n") &&
              write_long_line_file(dir + "/c.dic", "", 'w', size, "7\r\ncmot\r\n");
    for (char letter = 'd'; letter <= 'z' && ok; ++letter) {
        ok = write_file(dir + "/" + letter + ".dic", std::string(1, letter) + "mot\r\n");
    }
    return ok;
}

// Each ISO 8859-1 byte is the UTF-16 code unit of its character.
std::string utf16_of(const std::string& latin) {
    std::string utf16 = "\xFF\xFE";
    utf16.reserve(2 + 2 * latin.size());
    for (const char c : latin) {
        utf16 += c;
        utf16 += '\0';
    }
    return utf16;
}

constexpr std::size_t kSmallFileSize = 4096;

bool write_small_files(const std::string& dir, const std::string& text, std::size_t count) {
    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04zu.txt", i);
        ok = write_file(dir + name, text.substr(i * kSmallFileSize, kSmallFileSize));
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const bool made_up = argc > 1 && std::string(argv[1]) == "--made-up";
    if (made_up) {
        --argc;
        ++argv;
    }
    if (argc != 4) {
        std::fputs(
            "usage: voxa_bench_inputs [--made-up] "
            "ibm-text|ibm-files|latin-text|utf16-text|word-list|french-list|long-lines PATH "
            "SIZE\n",
            stderr);
        return 2;
    }
    const std::string what = argv[1];
    const std::string path = argv[2];
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    if (what == "long-lines") {
        return write_long_lines(path, size) ? 0 : 1;
    }
    const voxa::bench::Words words =
        made_up ? voxa::bench::made_up_french_words() : voxa::bench::french_words();
    bool ok = true;
    if (what == "ibm-text") {
        ok = write_file(path, voxa::bench::ibm_text(words, size));
    } else if (what == "ibm-files") {
        ok = write_small_files(path, voxa::bench::ibm_text(words, size * kSmallFileSize), size);
    } else if (what == "latin-text") {
        ok = write_file(path, voxa::bench::latin_text(words, size));
    } else if (what == "utf16-text") {
        ok = write_file(path, utf16_of(voxa::bench::latin_text(words, (size - 2) / 2)));
    } else if (what == "word-list") {
        const voxa::bench::LetterFiles files = voxa::bench::word_list(words, size);
        for (int letter = 0; letter < 26 && ok; ++letter) {
            ok = write_file(path + "/" + static_cast<char>('a' + letter) + ".dic", files[letter]);
        }
    } else if (what == "french-list") {
        if (words.source.starts_with("made-up")) {
            std::fputs("voxa_bench_inputs: wfrench is not installed\n", stderr);
            return 1;
        }
        const voxa::bench::LetterFiles files = voxa::bench::letter_files_of(words);
        for (int letter = 0; letter < 26 && ok; ++letter) {
            ok = write_file(path + "/" + static_cast<char>('a' + letter) + ".dic", files[letter]);
        }
    } else {
        std::fprintf(stderr, "voxa_bench_inputs: unknown input %s\n", what.c_str());
        return 2;
    }
    std::printf("%s\n", words.source.c_str());
    return ok ? 0 : 1;
}
