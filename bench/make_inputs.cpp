// Writes the inputs of run-benchmarks.sh:
//   voxa_bench_inputs ibm-text FILE SIZE      code page 437 text with CR LF
//   voxa_bench_inputs latin-text FILE SIZE    ISO 8859-1 text with LF
//   voxa_bench_inputs word-list DIR SIZE      a.dic to z.dic, SIZE bytes in all
//   voxa_bench_inputs french-list DIR 0      a.dic to z.dic holding the words of wfrench,
//                                             each once; fails without wfrench
//   voxa_bench_inputs long-lines DIR SIZE     a.dic to z.dic with three lines of SIZE bytes: a
//                                             comment in a.dic, a word in b.dic, a word ending
//                                             in a digit in c.dic
// and prints where the words came from.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "corpus.h"

namespace {

bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.close();
    if (!out) {
        std::fprintf(stderr, "voxa_bench_inputs: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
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
    out.close();
    if (!out) {
        std::fprintf(stderr, "voxa_bench_inputs: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs(
            "usage: voxa_bench_inputs ibm-text|latin-text|word-list|french-list|long-lines PATH "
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
    const voxa::bench::Words words = voxa::bench::french_words();
    bool ok = true;
    if (what == "ibm-text") {
        ok = write_file(path, voxa::bench::ibm_text(words, size));
    } else if (what == "latin-text") {
        ok = write_file(path, voxa::bench::latin_text(words, size));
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
