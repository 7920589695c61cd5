// The two line rules of the tools, on one line without its line end: true when it is dropped.
// The line copier decides most lines from vector masks of the same bytes ('#' first, a digit or
// a tab anywhere) and asks these for the rest; they are inline so that asking costs no call.
#pragma once

#include <string_view>

namespace voxa {

// Which lines of a letter file a tool drops.
enum class LineRule {
    drop_comments_and_empty,  // headmark, unremark
    drop_digits_and_tabs,     // numstrip: the entries that carry postal codes
};

inline bool line_is_comment_or_empty(std::string_view line) {
    return line.empty() || line[0] == '#';
}

inline bool line_has_digit_or_tab(std::string_view line) {
    for (char c : line) {
        if (c == '\t' || (c >= '0' && c <= '9')) {
            return true;
        }
    }
    return false;
}

inline bool line_is_dropped(LineRule rule, std::string_view line) {
    switch (rule) {
        case LineRule::drop_comments_and_empty:
            return line_is_comment_or_empty(line);
        case LineRule::drop_digits_and_tabs:
            return line_has_digit_or_tab(line);
    }
    return false;
}

}  // namespace voxa
