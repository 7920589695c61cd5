/*
 * Splits a text held whole in memory, so a run of CRs can be followed to its end at once and no
 * state has to survive between reads.
 */
#include "line_reference.h"

namespace voxa {

std::vector<std::string> split_lines_reference(std::string_view data) {
    constexpr char kEndOfFileMark = 0x1A;
    if (!data.empty() && data.back() == kEndOfFileMark) {
        data.remove_suffix(1);
    }
    std::vector<std::string> lines;
    std::string current;
    bool open_line = false;
    std::size_t i = 0;
    while (i < data.size()) {
        char c = data[i];
        if (c == '\n' || c == '\r') {
            std::size_t next = i + 1;
            if (c == '\r') {
                std::size_t run = i;
                while (run < data.size() && data[run] == '\r') {
                    ++run;
                }
                if (run < data.size() && data[run] == '\n') {
                    // "a\r\r\nb" gives "a" and "b"; in "a\r\rb" `next` stays at i + 1, giving "a",
                    // "" and "b".
                    next = run + 1;
                }
            }
            lines.push_back(current);
            current.clear();
            open_line = false;
            i = next;
        } else {
            current += c;
            open_line = true;
            ++i;
        }
    }
    // Without this test "a\n" would give a second, empty line.
    if (open_line) {
        lines.push_back(current);
    }
    return lines;
}

}  // namespace voxa
