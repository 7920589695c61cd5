// What both crash checkers need of a tool's run: its input texts and what its output says is
// done. The model's checker and the replay on real file systems judge a crash state by them alike.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace voxa::powerloss {

// `content` as the whole of the file at `path`; false when it could not be written.
bool write_all(const std::string& path, const std::string& content);

// Text of about `size` bytes in the tool's input code page (437 with CR LF where `dos`, else
// 8859-1 with LF), its accented letters telling the code page; the same for each `seed`.
std::string text_of(std::size_t size, bool dos, unsigned seed);

// The letter files a dictionary tool's output says are done ("a.dic", ...).
std::set<std::string> letters_done(std::string_view out);

// The files the converter's output says are done: its "Traitement de NAME...termine." lines.
std::set<std::string> files_done(std::string_view out);

}  // namespace voxa::powerloss
