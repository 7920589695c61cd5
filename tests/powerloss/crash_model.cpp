/*
 * Checks from a recorded trace of file system calls whether a power cut could leave files that
 * break a promise about their old and new contents. parse_trace turns the text into operations;
 * CrashModel follows them in trace order, keeping what the run sees apart from what is durable,
 * with unflushed names and data waiting in between. name_outcomes lists the names a crash may
 * leave, DataSpace the contents. check_run drives it all: at points between operations it writes
 * possible states into a scratch directory, reads them back and judges them, stopping at the first
 * broken one.
 */
#include "crash_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <utility>

namespace voxa::powerloss {
namespace {

constexpr unsigned kRenameNoReplace = 1;  // as <linux/fs.h>
constexpr unsigned kRenameExchange = 2;
constexpr long long kKeepSize = 1;  // FALLOC_FL_KEEP_SIZE

// Two spaces in a row or one at the end give an empty field, and an empty line gives one empty
// field, so parts[0] exists for whoever calls this. The loop runs while start equals the size,
// which is what yields that last empty field.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        const std::size_t end = std::min(line.find(' ', start), line.size());
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// Two lower-case digits make a byte: "4a6f" gives 4*16+10 = 74 and 6*16+15 = 111, "Jo". Upper-case
// digits and odd lengths are refused, and after a refusal `out` may hold the bytes read so far.
bool unhex(std::string_view text, std::string& out) {
    out.clear();
    // An empty string is written as "-", since a field with nothing in it would be hard to tell
    // from a doubled space.
    if (text == "-") {
        return true;
    }
    if (text.size() % 2 != 0) {
        return false;
    }
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}

// The whole field must be one decimal number that fits a long long. A minus sign passes, so
// callers that need a value of zero or more test for it themselves.
bool number(std::string_view text, long long& value) {
    if (text.empty()) {
        return false;
    }
    // strtoll needs a terminated string, and a string_view into the trace does not end with its
    // field.
    std::string copy(text);
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an older error would otherwise make a
    // good number fail.
    errno = 0;
    value = std::strtoll(copy.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

// One trace word and the layout of its line. The length of `fields` fixes how many parts a line
// must have, and its letters fix how fill reads them.
struct KindName {
    const char* name;
    OpKind kind;
    const char* fields;  // after OUT ERR: n number, h hex string, i inode, t type
};
// The order of the letters and the indexes used in fill belong together: "nitnh" for open puts the
// descriptor in numbers[0], the flags in numbers[1] and the path in the first text. Changing one
// side means changing the other.
constexpr KindName kKinds[] = {
    {"open", OpKind::open, "nitnh"},         {"write", OpKind::write, "inh"},
    {"trunc", OpKind::truncate, "in"},       {"alloc", OpKind::allocate, "innn"},
    {"range", OpKind::range_sync, "innn"},   {"fsync", OpKind::file_sync, "ith"},
    {"fdatasync", OpKind::data_sync, "ith"}, {"rename", OpKind::rename, "nhh"},
    {"link", OpKind::link, "ihh"},           {"unlink", OpKind::unlink, "nh"},
    {"close", OpKind::close, "n"},           {"sync", OpKind::sync_all, ""},
};

// Where each kind's fields go, in the order the recorder writes them.
bool fill(TraceOp& op, const char* fields, const std::vector<std::string_view>& parts) {
    // Two passes: the first sorts the fields by letter into numbers and texts, the second hands
    // them to the members this kind uses. parts[3 + i] is in range because parse_trace has
    // compared the part count with the layout before it calls here.
    std::vector<long long> numbers;
    std::vector<std::string> texts;
    for (std::size_t i = 0; fields[i] != '\0'; ++i) {
        const std::string_view part = parts[3 + i];
        switch (fields[i]) {
            case 'n': {
                long long value;
                if (!number(part, value)) {
                    return false;
                }
                numbers.push_back(value);
                break;
            }
            case 'h': {
                std::string text;
                if (!unhex(part, text)) {
                    return false;
                }
                texts.push_back(std::move(text));
                break;
            }
            case 'i':
                op.inode = std::string(part);
                break;
            case 't':
                if (part.size() != 1) {
                    return false;
                }
                op.type = part[0];
                break;
        }
    }
    auto text_at = [&](std::size_t i) { return i < texts.size() ? texts[i] : std::string(); };
    switch (op.kind) {
        case OpKind::open:
            op.fd = static_cast<int>(numbers[0]);
            op.flags = numbers[1];
            op.path = text_at(0);
            break;
        case OpKind::write:
            op.offset = numbers[0];
            op.data = text_at(0);
            // The length is taken from the bytes themselves; the trace has no separate count for a
            // write.
            op.length = static_cast<long long>(op.data.size());
            break;
        case OpKind::truncate:
            op.length = numbers[0];
            break;
        case OpKind::allocate:
            op.flags = numbers[0];
            op.offset = numbers[1];
            op.length = numbers[2];
            break;
        case OpKind::range_sync:
            op.offset = numbers[0];
            op.length = numbers[1];
            op.flags = numbers[2];
            break;
        case OpKind::file_sync:
        case OpKind::data_sync:
            op.path = text_at(0);
            break;
        case OpKind::rename:
            op.flags = numbers[0];
            op.path = text_at(0);
            op.path2 = text_at(1);
            break;
        case OpKind::link:
            op.path = text_at(0);
            op.path2 = text_at(1);
            break;
        case OpKind::unlink:
            op.flags = numbers[0];
            op.path = text_at(0);
            break;
        case OpKind::close:
            op.fd = static_cast<int>(numbers[0]);
            break;
        case OpKind::sync_all:
            break;
    }
    return true;
}

// "." and empty parts dropped, ".." taken back.
std::string normal(const std::string& path) {
    // Works on the text alone, so symbolic links are not looked at. "/a/./b/../c" gives "/a/c", a
    // ".." at the top stays at the top, and a path without a leading slash gets one.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string text;
    for (const std::string& part : parts) {
        text += '/' + part;
    }
    return text.empty() ? "/" : text;
}

// Names here are relative to the model's root: "sub/x" gives "sub" and "x" gives "". The empty
// string is also what relative() returns for the root itself, which is how a flush of the root
// finds the operations on top-level names.
std::string parent(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// A resize cuts or pads with zeros. A write past the end first fills the gap with zeros: two bytes
// at offset 5 of a 3-byte file give 7 bytes, with bytes 3 and 4 zero.
void apply_data(std::string& content, const DataOp& op) {
    if (op.resize) {
        content.resize(op.size, '\0');
        return;
    }
    if (content.size() < op.offset + op.bytes.size()) {
        content.resize(op.offset + op.bytes.size(), '\0');
    }
    std::copy(op.bytes.begin(), op.bytes.end(), content.begin() + static_cast<long>(op.offset));
}

// Applies a kept operation; false when the names it acted on are not there as in the run.
bool apply_name(Names& names, const NameOp& op) {
    // The inode is checked along with the name, because the same name may stand for another file
    // when an earlier operation was dropped. name_outcomes takes a refusal to mean that this
    // combination cannot occur.
    switch (op.kind) {
        case NameOp::link:
            if (names.count(op.to) != 0) {
                return false;
            }
            names[op.to] = op.inode;
            return true;
        case NameOp::unlink: {
            const auto at = names.find(op.from);
            if (at == names.end() || at->second != op.inode) {
                return false;
            }
            names.erase(at);
            return true;
        }
        case NameOp::rename: {
            const auto at = names.find(op.from);
            if (at == names.end() || at->second != op.inode) {
                return false;
            }
            // An exchange needs both names to stand for the files they had in the run; the names
            // stay and only their inodes trade places.
            if ((op.flags & kRenameExchange) != 0) {
                const auto other = names.find(op.to);
                if (other == names.end() || other->second != op.other) {
                    return false;
                }
                std::swap(at->second, other->second);
                return true;
            }
            // A plain rename replaces whatever `to` stood for, so that name needs no check.
            names.erase(at);
            names[op.to] = op.inode;
            return true;
        }
    }
    return false;
}

// The number is the operation's index in the trace, the same one that errors and reports print.
std::string describe_name_op(const NameOp& op) {
    std::string text = "#" + std::to_string(op.index) + " ";
    switch (op.kind) {
        case NameOp::link:
            return text + "name " + op.to + " made for inode " + op.inode;
        case NameOp::unlink:
            return text + "name " + op.from + " removed";
        case NameOp::rename:
            return text +
                   ((op.flags & kRenameExchange) != 0 ? "exchange " + op.from + " <-> "
                                                      : "rename " + op.from + " -> ") +
                   op.to;
    }
    return text;
}

// Shows the size and at most the first 24 bytes. Quotes, backslashes and unprintable bytes come
// out as \x and two hex digits, so a quote reads \x22 and the text stays on one line.
std::string preview(const std::string& content) {
    std::string text = std::to_string(content.size()) + " bytes";
    if (content.empty()) {
        return text;
    }
    text += ", \"";
    for (std::size_t i = 0; i < content.size() && i < 24; ++i) {
        const unsigned char c = static_cast<unsigned char>(content[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            static const char digits[] = "0123456789abcdef";
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 15];
        }
    }
    return text + (content.size() > 24 ? "...\"" : "\"");
}

// Makes `dir` hold exactly `files` (names sharing an inode as hard links); false on a failure.
bool replay(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
            const Names& names, std::string& error) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        error = "cannot list " + dir;
        return false;
    }
    // The names are gathered before the first unlink, so the directory does not change while
    // readdir is still walking it.
    std::vector<std::string> old;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            old.push_back(name);
        }
    }
    closedir(listing);
    for (const std::string& name : old) {
        unlink((dir + "/" + name).c_str());
    }
    std::map<std::string, std::string> first_name;  // inode -> where it was written
    for (const auto& [name, content] : files) {
        const std::string path = dir + "/" + name;
        // files_of builds `files` from these same names, so the lookup finds an inode for each.
        const std::string& inode = names.at(name);
        // The first name of an inode gets the data and later ones are linked to it, so names that
        // shared a file in the model share one on disk too.
        const auto written = first_name.find(inode);
        if (written != first_name.end()) {
            if (link(written->second.c_str(), path.c_str()) != 0) {
                error = "cannot link " + path + ": " + std::strerror(errno);
                return false;
            }
            continue;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Buffered bytes may reach the disk only on close, so the stream is tested after it;
        // testing earlier could miss a full disk.
        out.close();
        if (!out) {
            error = "cannot write " + path;
            return false;
        }
        first_name[inode] = path;
    }
    return true;
}

// Counts of states multiply quickly. A product too large for size_t becomes its maximum instead of
// wrapping to a small number that would look cheap to enumerate; testing `a` first avoids a
// division by zero.
std::size_t saturating_product(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
        return std::numeric_limits<std::size_t>::max();
    }
    return a * b;
}

}  // namespace

// A file that cannot be opened reads as empty, so a caller that must tell a missing file from an
// empty one needs another test, as matches_disk has with inode_of.
std::string read_whole(const std::string& path) {
    std::string content;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return content;
    }
    char block[65536];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) {
        content.append(block, got);
    }
    std::fclose(file);
    return content;
}

// Stops at the first line it cannot read and names it by number, with empty lines counted but
// skipped. Operations from the lines before it stay in `ops`, so the result is of use only when
// this returns true.
bool parse_trace(std::string_view text, std::vector<TraceOp>& ops, std::string& error) {
    std::size_t line_number = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        // The last line may lack its newline; the min keeps the cut within the text.
        text.remove_prefix(std::min(end + 1, text.size()));
        ++line_number;
        if (line.empty()) {
            continue;
        }
        const std::vector<std::string_view> parts = split(line);
        const KindName* kind = nullptr;
        for (const KindName& candidate : kKinds) {
            if (parts[0] == candidate.name) {
                kind = &candidate;
            }
        }
        TraceOp op;
        // The part count is tested before parts[1] and parts[2] are read, and the || chain ends at
        // the first failure, so a short line is never indexed past its end.
        if (kind == nullptr || parts.size() != 3 + std::strlen(kind->fields) ||
            !number(parts[1], op.out_size) || !number(parts[2], op.err_size)) {
            error = "line " + std::to_string(line_number) + " of the trace: " + std::string(line);
            return false;
        }
        op.kind = kind->kind;
        if (!fill(op, kind->fields, parts)) {
            error = "line " + std::to_string(line_number) + " of the trace: " + std::string(line);
            return false;
        }
        ops.push_back(std::move(op));
    }
    return true;
}

// The files present at the start count as fully durable: both contents are equal, nothing is
// pending, and the names a crash falls back to are the names the run sees.
CrashModel::CrashModel(std::string root, const std::vector<InitialFile>& files,
                       ModelOptions options)
    : root_(normal(root)), options_(options) {
    for (const InitialFile& file : files) {
        base_names_[file.name] = file.inode;
        inodes_[file.inode] = Inode{file.content, {}, file.content};
    }
    current_names_ = base_names_;
}

// Gives the name below the root, or an empty one for the root itself. Nearly every follow_ method
// that gets a path asks here first whether the call concerns the model.
bool CrashModel::relative(const std::string& path, std::string& name) const {
    const std::string full = normal(path);
    if (full == root_) {
        name.clear();
        return true;
    }
    // The slash belongs to the prefix: without it "/tmp/ab" would pass as a file inside "/tmp/a".
    const std::string prefix = root_ == "/" ? "/" : root_ + "/";
    if (full.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    name = full.substr(prefix.size());
    return true;
}

// A flush covers only the operations already in the list. One that touches two directories, such
// as a move from "a" to "b", becomes durable when both have been flushed, in either order and at
// different times.
void CrashModel::flush_directory(const std::string& dir) {
    for (NameOp& op : name_ops_) {
        bool all = true;
        for (std::size_t i = 0; i < op.dirs.size(); ++i) {
            if (op.dirs[i] == dir) {
                op.flushed[i] = true;
            }
            all = all && op.flushed[i];
        }
        op.durable = op.durable || all;
    }
    fold_durable_prefix();
}

// Only the durable operations at the front move into the base names. One behind an unsettled
// operation has to wait, since its effect may depend on that one: with a pending link followed by
// a durable unlink, nothing is folded yet.
void CrashModel::fold_durable_prefix() {
    std::size_t folded = 0;
    while (folded < name_ops_.size() && name_ops_[folded].durable) {
        apply_name(base_names_, name_ops_[folded]);
        ++folded;
    }
    name_ops_.erase(name_ops_.begin(), name_ops_.begin() + static_cast<long>(folded));
}

std::string CrashModel::fresh_inode(const std::string& raw) {
    // the kernel reuses the number of a file that is gone; the model keeps both apart
    std::string id = raw;
    if (inodes_.count(raw) != 0) {
        // The second file under "801:2a" becomes "801:2a~1" if it is the first reuse in the model.
        // matches_disk cuts the id at the "~", so that mark must stay out of recorded numbers.
        id = raw + "~" + std::to_string(++reused_);
    }
    // From here on, later calls on this kernel number reach the new file; resolved() reads this
    // map.
    live_[raw] = id;
    inodes_.try_emplace(id);
    return id;
}

TraceOp CrashModel::resolved(const TraceOp& recorded) const {
    // the trace names the kernel's number; fresh_inode may have told a reused one apart
    TraceOp op = recorded;
    const auto live = live_.find(recorded.inode);
    // A number without an entry belongs to an initial file or to one the model does not follow,
    // and stays as recorded.
    if (live != live_.end()) {
        op.inode = live->second;
    }
    return op;
}

// Files opened outside the root never get an entry, which is how writes and flushes on them come
// to be passed over.
bool CrashModel::known(const std::string& inode) const {
    return inodes_.count(inode) != 0;
}

// Data changed in the run and not yet durable.
void CrashModel::add_data(const std::string& inode, DataOp data, std::size_t index) {
    // Callers make sure that the inode exists, since [] would otherwise quietly create one. The
    // change is applied before the move empties it, and pending keeps the run's order, which
    // DataSpace needs to rebuild each step.
    Inode& file = inodes_[inode];
    data.index = index;
    apply_data(file.current, data);
    file.pending.push_back(std::move(data));
}

// A name changed in the run and durable once each of its directories is flushed.
void CrashModel::add_name(NameOp name, std::size_t index) {
    name.index = index;
    // One flag for each directory, at the same index: flush_directory walks both vectors together.
    name.flushed.assign(name.dirs.size(), false);
    name_ops_.push_back(std::move(name));
}

// `op` carries the model's id and `kernel_inode` the number as recorded. Both are needed: the
// first to compare with the file already under the name, the second to register a new one.
CrashModel::Followed CrashModel::follow_open(const TraceOp& op, const std::string& kernel_inode,
                                             std::size_t index, std::string& error) {
    std::string name;
    if (op.type != 'f' || !relative(op.path, name)) {
        return Followed::unchanged;  // a directory, or a file the promise is not about
    }
    // O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; a test for any common
    // bit would also match a plain O_DIRECTORY open. Registering the inode lets later writes and a
    // later link find it.
    if ((op.flags & O_TMPFILE) == O_TMPFILE) {
        fresh_inode(kernel_inode);  // no name, no data: nothing reaches it yet
        return Followed::unchanged;
    }
    Followed followed = Followed::unchanged;
    std::string inode = op.inode;
    const auto at = current_names_.find(name);
    // A name the model lacks is taken as created by this open. The file and its name are separate
    // matters: flushing the file later does not settle the name, which waits for a flush of its
    // parent directory.
    if (at == current_names_.end()) {
        inode = fresh_inode(kernel_inode);
        NameOp made;
        made.kind = NameOp::link;
        made.to = name;
        made.inode = inode;
        made.dirs = {parent(name)};
        add_name(std::move(made), index);
        current_names_[name] = inode;
        followed = Followed::changed;
    } else if (at->second != inode) {
        // `inode` is already resolved, so a reused kernel number does not cause this by itself.
        error = "#" + std::to_string(index) + ": " + name + " opened as inode " + inode +
                " where the model has " + at->second + "; a call that changed it was not recorded";
        return Followed::refused;
    }
    // Truncating an empty file changes nothing, so it adds no pending change and does not make
    // check_run look at the same states again.
    if ((op.flags & O_TRUNC) != 0 && !inodes_[inode].current.empty()) {
        DataOp cut;
        cut.resize = true;
        add_data(inode, std::move(cut), index);
        followed = Followed::changed;
    }
    return followed;
}

CrashModel::Followed CrashModel::follow_write(const TraceOp& op, std::size_t index,
                                              std::string& error) {
    if (!known(op.inode)) {
        return Followed::unchanged;
    }
    // The offset becomes unsigned below, where a negative one would turn into a huge position.
    if (op.offset < 0) {
        error = "#" + std::to_string(index) + ": a write at an unknown position";
        return Followed::refused;
    }
    DataOp data;
    data.offset = static_cast<std::uint64_t>(op.offset);
    data.bytes = op.data;
    add_data(op.inode, std::move(data), index);
    return Followed::changed;
}

CrashModel::Followed CrashModel::follow_truncate(const TraceOp& op, std::size_t index) {
    if (!known(op.inode)) {
        return Followed::unchanged;
    }
    // The same kind of change serves for shrinking and for growing: a larger size pads with zeros
    // in apply_data.
    DataOp cut;
    cut.resize = true;
    cut.size = static_cast<std::uint64_t>(op.length);
    add_data(op.inode, std::move(cut), index);
    return Followed::changed;
}

CrashModel::Followed CrashModel::follow_allocate(const TraceOp& op, std::size_t index,
                                                 std::string& error) {
    if (!known(op.inode) || (op.flags & kKeepSize) != 0) {
        return Followed::unchanged;  // room reserved past the end: the content does not change
    }
    if (op.flags != 0) {
        error = "#" + std::to_string(index) + ": fallocate mode " + std::to_string(op.flags) +
                " is not modelled";
        return Followed::refused;
    }
    const auto end = static_cast<std::uint64_t>(op.offset + op.length);
    // Mode 0 only ever grows a file. On one of 100 bytes, a range from 0 to 50 changes nothing,
    // while one from 0 to 4096 sets the size to 4096 with zeros after byte 99.
    if (end <= inodes_[op.inode].current.size()) {
        return Followed::unchanged;
    }
    DataOp grow;
    grow.resize = true;
    grow.size = end;
    add_data(op.inode, std::move(grow), index);
    return Followed::changed;
}

// Data and size durable; the file's name is not.
CrashModel::Followed CrashModel::follow_file_sync(const TraceOp& op) {
    if (!known(op.inode)) {
        return Followed::unchanged;
    }
    Inode& inode = inodes_[op.inode];
    // With nothing pending, the set of possible states is the same as before, and saying so spares
    // check_run a round.
    const bool had_pending = !inode.pending.empty();
    inode.durable = inode.current;
    inode.pending.clear();
    return had_pending ? Followed::changed : Followed::unchanged;
}

// Returns changed for a directory in the model even if no operation waited on it; that costs an
// extra evaluation and nothing else.
CrashModel::Followed CrashModel::follow_directory_sync(const TraceOp& op) {
    std::string dir;
    if (!relative(op.path, dir)) {
        return Followed::unchanged;
    }
    flush_directory(dir);
    return Followed::changed;
}

// Every name operation becomes durable, so the fold empties the whole list and the base names
// catch up with those of the run.
CrashModel::Followed CrashModel::follow_sync_all() {
    for (auto& [id, inode] : inodes_) {
        inode.durable = inode.current;
        inode.pending.clear();
    }
    for (NameOp& name : name_ops_) {
        name.durable = true;
    }
    fold_durable_prefix();
    return Followed::changed;
}

// Both names must be inside the root or both outside. A file that crosses the border would bring
// in or take away content the model does not hold, so the run is refused.
CrashModel::Followed CrashModel::follow_rename(const TraceOp& op, std::size_t index,
                                               std::string& error) {
    std::string from;
    std::string to;
    const bool from_inside = relative(op.path, from);
    const bool to_inside = relative(op.path2, to);
    if (!from_inside && !to_inside) {
        return Followed::unchanged;
    }
    if (from_inside != to_inside ||
        (op.flags & ~static_cast<long long>(kRenameNoReplace | kRenameExchange)) != 0) {
        error = "#" + std::to_string(index) + ": a rename the model does not follow";
        return Followed::refused;
    }
    const auto source = current_names_.find(from);
    if (source == current_names_.end()) {
        error =
            "#" + std::to_string(index) + ": " + from + " renamed, but the model has no such name";
        return Followed::refused;
    }
    const auto target = current_names_.find(to);
    NameOp moved;
    moved.kind = NameOp::rename;
    moved.from = from;
    moved.to = to;
    moved.inode = source->second;
    // The file that `to` stood for before the move; an exchange is later replayed only if that
    // same file is still there.
    moved.other = target == current_names_.end() ? std::string() : target->second;
    moved.flags = static_cast<unsigned>(op.flags);
    moved.dirs = {parent(from)};
    // Within one directory a single flush settles the rename. Listing the parent twice is avoided,
    // and a move between two directories waits for both.
    if (parent(to) != parent(from)) {
        moved.dirs.push_back(parent(to));
    }
    // The inodes were copied into `moved` above, before the names change here; replaying needs the
    // files as they stood before the call.
    if ((op.flags & kRenameExchange) != 0) {
        if (target == current_names_.end()) {
            error = "#" + std::to_string(index) + ": exchange with a missing " + to;
            return Followed::refused;
        }
        std::swap(source->second, target->second);
    } else {
        if (moved.other == moved.inode) {
            return Followed::unchanged;  // two names of one file: nothing happens
        }
        current_names_.erase(source);
        current_names_[to] = moved.inode;
    }
    add_name(std::move(moved), index);
    return Followed::changed;
}

// op.path is the new name, and the file is told by its inode. That is how a file opened with
// O_TMPFILE, which had no name until now, gets one.
CrashModel::Followed CrashModel::follow_link(const TraceOp& op, std::size_t index,
                                             std::string& error) {
    std::string to;
    if (!relative(op.path, to)) {
        return Followed::unchanged;
    }
    // Linking cannot replace a name, so one that exists already means that the model and the run
    // have drifted apart.
    if (!known(op.inode) || current_names_.count(to) != 0) {
        error = "#" + std::to_string(index) + ": " + to + " linked to inode " + op.inode +
                ", which the model cannot follow";
        return Followed::refused;
    }
    NameOp made;
    made.kind = NameOp::link;
    made.to = to;
    made.inode = op.inode;
    made.dirs = {parent(to)};
    current_names_[to] = op.inode;
    add_name(std::move(made), index);
    return Followed::changed;
}

// Only the name goes. The inode stays in inodes_ with its content, because a crash may drop this
// operation and bring the file back.
CrashModel::Followed CrashModel::follow_unlink(const TraceOp& op, std::size_t index,
                                               std::string& error) {
    std::string name;
    if (!relative(op.path, name)) {
        return Followed::unchanged;
    }
    const auto at = current_names_.find(name);
    if (at == current_names_.end()) {
        error =
            "#" + std::to_string(index) + ": " + name + " removed, but the model has no such name";
        return Followed::refused;
    }
    NameOp gone;
    gone.kind = NameOp::unlink;
    gone.from = name;
    // Copied before the erase below, which ends the life of the iterator.
    gone.inode = at->second;
    gone.dirs = {parent(name)};
    current_names_.erase(at);
    add_name(std::move(gone), index);
    return Followed::changed;
}

// Refused means that the model can no longer stand for the run, so check_run gives up. Changed and
// unchanged decide whether the states have to be looked at again.
CrashModel::Followed CrashModel::follow(const TraceOp& op, const std::string& kernel_inode,
                                        std::size_t index, std::string& error) {
    switch (op.kind) {
        case OpKind::open:
            return follow_open(op, kernel_inode, index, error);
        case OpKind::write:
            return follow_write(op, index, error);
        case OpKind::truncate:
            return follow_truncate(op, index);
        case OpKind::allocate:
            return follow_allocate(op, index, error);
        case OpKind::range_sync:  // starts write-back, promises nothing
        case OpKind::close:
            return Followed::unchanged;
        case OpKind::file_sync:
        case OpKind::data_sync:
            // a directory's flush makes its names durable, a file's its data
            return op.type == 'd' ? follow_directory_sync(op) : follow_file_sync(op);
        case OpKind::sync_all:
            return follow_sync_all();
        case OpKind::rename:
            return follow_rename(op, index, error);
        case OpKind::link:
            return follow_link(op, index, error);
        case OpKind::unlink:
            return follow_unlink(op, index, error);
    }
    return Followed::unchanged;
}

bool CrashModel::apply(const TraceOp& recorded, std::size_t index, std::string& error,
                       bool& changed) {
    // open needs the kernel's number as recorded: a new file under it is a new inode
    const Followed followed = follow(resolved(recorded), recorded.inode, index, error);
    // A refused operation leaves `changed` false; the caller has to test the return value first.
    changed = followed == Followed::changed;
    return followed != Followed::refused;
}

// Works in two steps: it picks which unsettled operations survive, then replays each pick in run
// order over the base names. Picks that cannot happen and picks that lead to names already seen
// are left out. `limit` bounds the picks, not the operations.
std::vector<NameOutcome> name_outcomes(const CrashModel& model, std::size_t limit) {
    const std::vector<NameOp>& ops = model.name_ops();
    // Positions in the list of the operations a crash may still lose; entry k of a choice speaks
    // for free[k].
    std::vector<std::size_t> free;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (!ops[i].durable) {
            free.push_back(i);
        }
    }
    // The choices: which of the free operations are kept.
    std::vector<std::vector<bool>> choices;
    if (model.options().ordering == Ordering::prefix) {
        // a prefix of each directory's free operations
        std::vector<std::string> dirs;
        for (std::size_t i : free) {
            // An operation on two directories is counted under its first one, which for a rename
            // is the directory it leaves.
            if (std::find(dirs.begin(), dirs.end(), ops[i].dirs[0]) == dirs.end()) {
                dirs.push_back(ops[i].dirs[0]);
            }
        }
        std::vector<std::size_t> counts(dirs.size(), 0);
        std::vector<std::size_t> kept(dirs.size(), 0);
        for (std::size_t i : free) {
            ++counts[static_cast<std::size_t>(std::find(dirs.begin(), dirs.end(), ops[i].dirs[0]) -
                                              dirs.begin())];
        }
        // Counts like an odometer with a wheel for each directory. With two operations in one and
        // one in the other, the kept counts run 0,0 then 1,0 then 2,0 then 0,1 then 1,1 then 2,1:
        // six choices. With nothing free there is one empty choice.
        for (;;) {
            std::vector<bool> choice;
            std::vector<std::size_t> seen(dirs.size(), 0);
            for (std::size_t i : free) {
                const auto d = static_cast<std::size_t>(
                    std::find(dirs.begin(), dirs.end(), ops[i].dirs[0]) - dirs.begin());
                // Keeps an operation while fewer than kept[d] of its directory came before it,
                // which is what makes the choice a prefix.
                choice.push_back(seen[d]++ < kept[d]);
            }
            choices.push_back(std::move(choice));
            std::size_t d = 0;
            // A full wheel goes back to zero and carries into the next; running past the last one
            // means that all combinations are done.
            while (d < dirs.size() && kept[d] == counts[d]) {
                kept[d++] = 0;
            }
            if (d == dirs.size() || choices.size() >= limit) {
                break;
            }
            ++kept[d];
        }
    } else if (free.size() < 63 && (std::size_t{1} << free.size()) <= limit) {
        // Each bit of the mask stands for one free operation: of three, mask 5 (binary 101) keeps
        // the first and the third. The test for fewer than 63 comes first so that the shift stays
        // defined.
        for (std::size_t mask = 0; mask < (std::size_t{1} << free.size()); ++mask) {
            std::vector<bool> choice;
            for (std::size_t bit = 0; bit < free.size(); ++bit) {
                choice.push_back(((mask >> bit) & 1) != 0);
            }
            choices.push_back(std::move(choice));
        }
    } else {
        // too many to enumerate: all kept, none kept, and a seeded sample between
        std::mt19937_64 random(free.size());
        choices.push_back(std::vector<bool>(free.size(), true));
        choices.push_back(std::vector<bool>(free.size(), false));
        while (choices.size() < limit) {
            std::vector<bool> choice;
            for (std::size_t bit = 0; bit < free.size(); ++bit) {
                choice.push_back((random() & 1) != 0);
            }
            choices.push_back(std::move(choice));
        }
    }
    std::vector<NameOutcome> outcomes;
    // Different choices can end in the same names: making a file and removing it again, both kept,
    // equals both dropped. Only the first such choice is kept, and its lists are the ones a report
    // shows.
    std::set<Names> seen;
    for (const std::vector<bool>& choice : choices) {
        NameOutcome outcome;
        outcome.names = model.base_names();
        bool possible = true;
        std::size_t next_free = 0;
        for (std::size_t i = 0; i < ops.size() && possible; ++i) {
            bool keep = true;
            if (!ops[i].durable) {
                // The counter moves for free operations only, which keeps it in step with the
                // order in which the choice was built.
                keep = choice[next_free++];
                (keep ? outcome.kept : outcome.dropped).push_back(i);
            }
            // A kept operation may rest on a dropped one, such as an unlink of a name whose link
            // was lost. It then fails to apply and the whole choice is discarded.
            possible = !keep || apply_name(outcome.names, ops[i]);
        }
        if (possible && seen.insert(outcome.names).second) {
            outcomes.push_back(std::move(outcome));
        }
    }
    return outcomes;
}

// Treats the size and each written block as separate choices, since any of them may reach the disk
// without the others. For an empty file and one write of 5000 bytes with blocks of 4096, there are
// two sizes (0 and 5000) and two images for each of two blocks, so 2*2*2 = 8 combinations.
DataSpace::DataSpace(const Inode& inode, std::size_t block_size)
    : durable_(inode.durable), block_size_(block_size) {
    // Index 0 is the durable value, here and in the images of each block, so a choice of all zeros
    // is the file as last flushed. The maximum of size_t marks that origin, and describe() prints
    // it as "durable".
    sizes_.push_back(durable_.size());
    size_from_.push_back(std::numeric_limits<std::size_t>::max());
    std::string content = durable_;
    // The pending changes are replayed in order, and after each one the size and the blocks it
    // wrote are noted as values the disk may hold.
    for (const DataOp& op : inode.pending) {
        apply_data(content, op);
        if (std::find(sizes_.begin(), sizes_.end(), content.size()) == sizes_.end()) {
            sizes_.push_back(content.size());
            size_from_.push_back(op.index);
        }
        // A resize adds a size but no block image. An empty write must also stop here, as the "-
        // 1" below would reach before its first byte.
        if (op.resize || op.bytes.empty()) {
            continue;
        }
        const std::uint64_t first = op.offset / block_size_;
        // Both ends count: 200 bytes at offset 4000 with blocks of 4096 end at byte 4199, so
        // blocks 0 and 1 are touched.
        const std::uint64_t last = (op.offset + op.bytes.size() - 1) / block_size_;
        for (std::uint64_t number = first; number <= last; ++number) {
            auto block = std::find_if(blocks_.begin(), blocks_.end(),
                                      [&](const Block& b) { return b.number == number; });
            const std::uint64_t start = number * block_size_;
            if (block == blocks_.end()) {
                Block fresh;
                fresh.number = number;
                // A block that starts past the durable end has an empty image, which content()
                // reads as zeros.
                fresh.images.push_back(start < durable_.size() ? durable_.substr(start, block_size_)
                                                               : std::string());
                fresh.from.push_back(std::numeric_limits<std::size_t>::max());
                blocks_.push_back(std::move(fresh));
                // push_back may move the vector's storage, so the iterator is taken anew.
                block = blocks_.end() - 1;
            }
            const std::string image =
                start < content.size() ? content.substr(start, block_size_) : std::string();
            // Rewriting a block with the bytes it had before adds no choice; `from` keeps the
            // first operation that led to each image.
            if (std::find(block->images.begin(), block->images.end(), image) ==
                block->images.end()) {
                block->images.push_back(image);
                block->from.push_back(op.index);
            }
        }
    }
}

// Counts combinations, not distinct contents: with size 0 chosen, every choice of blocks gives the
// same empty file.
std::size_t DataSpace::count() const {
    std::size_t total = sizes_.size();
    for (const Block& block : blocks_) {
        total = saturating_product(total, block.images.size());
    }
    return total;
}

// The number of values for each digit: first the size, then the blocks in the order of blocks_.
// content() and describe() read their digits in this same layout.
std::vector<std::size_t> DataSpace::radices() const {
    std::vector<std::size_t> radices = {sizes_.size()};
    for (const Block& block : blocks_) {
        radices.push_back(block.images.size());
    }
    return radices;
}

// Starts from the durable bytes at the chosen size, so blocks that no pending write touched keep
// what was flushed, and then lays the chosen images over them.
std::string DataSpace::content(const std::vector<std::size_t>& digits) const {
    const std::uint64_t size = sizes_[digits[0]];
    std::string content = durable_;
    content.resize(size, '\0');
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const std::string& image = blocks_[i].images[digits[i + 1]];
        const std::uint64_t start = blocks_[i].number * block_size_;
        // The chosen size wins over the images: bytes past it are cut, and where an image is
        // shorter than the space it covers, zeros follow. A new size with old blocks thus reads as
        // zeros in the part never written.
        for (std::uint64_t at = start; at < start + block_size_ && at < size; ++at) {
            content[at] = at - start < image.size() ? image[at - start] : '\0';
        }
    }
    return content;
}

std::string DataSpace::describe(const std::vector<std::size_t>& digits) const {
    auto origin = [](std::size_t from) {
        return from == std::numeric_limits<std::size_t>::max()
                   ? std::string("durable")
                   : "as after #" + std::to_string(from);
    };
    std::string text =
        "size " + std::to_string(sizes_[digits[0]]) + " (" + origin(size_from_[digits[0]]) + ")";
    std::size_t kept = 0;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        // Any digit other than 0 is an image from a pending write, so this counts blocks that
        // differ from the flushed ones.
        kept += digits[i + 1] != 0 ? 1 : 0;
    }
    text += ", " + std::to_string(kept) + " of " + std::to_string(blocks_.size()) +
            " unflushed blocks written";
    // At most six blocks are spelled out, to keep the report readable for large files.
    for (std::size_t i = 0; i < blocks_.size() && i < 6; ++i) {
        text += "; block " + std::to_string(blocks_[i].number) + " " +
                origin(blocks_[i].from[digits[i + 1]]);
    }
    return text + (blocks_.size() > 6 ? "; ..." : "");
}

// Device and inode number in hex, so device 0x801 and inode 42 give "801:2a". lstat looks at a
// link itself and not at its target, and a path that cannot be read gives an empty string.
std::string inode_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return text;
}

// Compares the end of the model with the real directory after the run: the same names, the same
// inodes, the same bytes. A difference means that the trace did not tell the whole story and the
// states derived from it cannot be relied on.
bool matches_disk(const CrashModel& model, const std::string& dir, std::string& error) {
    std::set<std::string> on_disk;
    DIR* listing = opendir(dir.c_str());
    // A directory that cannot be opened counts as holding no names, so it fails the comparison if
    // the model has any.
    while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            on_disk.insert(name);
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    std::set<std::string> modelled;
    for (const auto& [name, inode] : model.names()) {
        modelled.insert(name);
        const std::string path = dir + "/" + name;
        // The part after "~" exists only in the model, so it is cut before the comparison with the
        // kernel's number.
        if (inode.substr(0, inode.find('~')) != inode_of(path) ||
            model.inodes().at(inode).current != read_whole(path)) {
            error = "the model ends with another " + name + " than the disk holds";
            return false;
        }
    }
    if (modelled != on_disk) {
        error = "the model ends with other names than the disk holds";
        return false;
    }
    return true;
}

// The name must be a target, then ".tmp-", then exactly six characters of any kind: for "a.txt",
// "a.txt.tmp-Ab12Cd" passes and "a.txt.tmp-Ab1" does not.
bool is_temporary_name(const std::string& name, const std::vector<std::string>& targets) {
    for (const std::string& target : targets) {
        const std::string stem = target + ".tmp-";
        if (name.size() == stem.size() + 6 && name.compare(0, stem.size(), stem) == 0) {
            return true;
        }
    }
    return false;
}

// Paths inside the root are shortened to their names and the root shows as ".". check_run passes
// the operation as recorded, so the inode printed is the kernel's number, without the "~" suffix a
// reused one has elsewhere in the report.
std::string describe(const TraceOp& op, const CrashModel& model) {
    auto shown = [&](const std::string& path) {
        std::string name;
        return model.relative(path, name) ? (name.empty() ? std::string(".") : name) : path;
    };
    switch (op.kind) {
        case OpKind::open:
            return ((op.flags & O_TMPFILE) == O_TMPFILE ? "open O_TMPFILE in " : "open ") +
                   shown(op.path) + ((op.flags & O_CREAT) != 0 ? " (O_CREAT)" : "");
        case OpKind::write:
            return "write " + std::to_string(op.length) + " bytes at " + std::to_string(op.offset) +
                   " to inode " + op.inode;
        case OpKind::truncate:
            return "ftruncate inode " + op.inode + " to " + std::to_string(op.length);
        case OpKind::allocate:
            return "fallocate inode " + op.inode;
        case OpKind::range_sync:
            return "sync_file_range inode " + op.inode;
        case OpKind::file_sync:
        case OpKind::data_sync:
            return std::string(op.kind == OpKind::file_sync ? "fsync " : "fdatasync ") +
                   (op.type == 'd' ? "directory " + shown(op.path) : "inode " + op.inode);
        case OpKind::rename:
            return std::string((op.flags & kRenameExchange) != 0 ? "exchange " : "rename ") +
                   shown(op.path) + " -> " + shown(op.path2);
        case OpKind::link:
            return "link " + shown(op.path) + " to inode " + op.inode;
        case OpKind::unlink:
            return "unlink " + shown(op.path);
        case OpKind::close:
            return "close " + std::to_string(op.fd);
        case OpKind::sync_all:
            return "sync";
    }
    return "";
}

namespace {

// An empty kind means that the promise holds; otherwise kind sorts the failure and message
// explains it.
struct StateCheck {
    std::string kind;
    std::string message;
};

// The promise on the files a state holds, read back from disk.
StateCheck check_state(const std::map<std::string, std::string>& on_disk, const Promise& promise,
                       const std::vector<InitialFile>& initial, const std::set<std::string>& done) {
    // The targets come first, each checked in order: present, holding one of its two contents, and
    // new if it was reported done. Anything between old and new, such as a file cut short, counts
    // as lost data.
    for (const std::string& target : promise.targets) {
        const auto at = on_disk.find(target);
        const std::string& old_content = promise.old_content.at(target);
        const std::string& new_content = promise.new_content.at(target);
        if (at == on_disk.end()) {
            return {"data-loss", target + " is missing"};
        }
        if (at->second != old_content && at->second != new_content) {
            return {"data-loss", target + " holds neither its old content (" +
                                     preview(old_content) + ") nor its new one (" +
                                     preview(new_content) + ") but " + preview(at->second)};
        }
        // Comparing with the new content, rather than rejecting the old, lets a file pass whose
        // two contents are equal.
        if (done.count(target) != 0 && at->second != new_content) {
            return {"report-after-done", target + " was reported done, yet holds its old content"};
        }
    }
    // Whatever is not a target must be either an initial file with its bytes unchanged or a
    // leftover under a temporary name, which a crash is allowed to leave.
    for (const auto& [name, content] : on_disk) {
        if (std::find(promise.targets.begin(), promise.targets.end(), name) !=
            promise.targets.end()) {
            continue;
        }
        const auto file = std::find_if(initial.begin(), initial.end(),
                                       [&](const InitialFile& f) { return f.name == name; });
        if (file != initial.end()) {
            if (content != file->content) {
                return {"data-loss", name + ", which the run must not touch, changed"};
            }
        } else if (!is_temporary_name(name, promise.targets)) {
            return {"stray-file", name + " is neither a file of the run nor a temporary file"};
        }
    }
    // The loop above sees only files that are there, so initial files that vanished need a pass of
    // their own.
    for (const InitialFile& file : initial) {
        if (on_disk.count(file.name) == 0) {
            return {"data-loss", file.name + " is missing"};
        }
    }
    return {};
}

// Walks back past two line ends, not counting one that closes the output. From "a\nb\nc\n" it
// stops at the first newline and shows the b and c lines, with each newline written as \n.
std::string last_lines(const std::string& out) {
    std::size_t start = out.size();
    for (int lines = 0; lines < 2 && start > 0;) {
        --start;
        if (out[start] == '\n' && start + 1 < out.size()) {
            ++lines;
        }
    }
    std::string tail = out.substr(start == 0 ? 0 : start + (out[start] == '\n' ? 1 : 0));
    std::string shown;
    for (char c : tail) {
        shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return "\"" + shown + "\"";
}

}  // namespace

namespace {

// The data spaces, under one name outcome, of the inodes whose content the promise looks at.
struct DataShape {
    // Runs parallel to `spaces`: the space at an index belongs to the inode at that index. An
    // inode with several names appears once, so all its names get the same content.
    std::vector<std::string> inodes;
    std::vector<DataSpace> spaces;
    // The product of the counts of the spaces. It starts at 1 because an outcome without unsettled
    // data is still one state.
    std::size_t count = 1;
};

// One state a crash may leave: a name outcome and a choice in each of its data spaces.
struct StateChoice {
    // Index into both the outcomes and the shapes, which check_run builds side by side.
    std::size_t outcome = 0;
    std::vector<std::vector<std::size_t>> digits;
};

// All digits at zero: every space as last flushed. It also gives the digit vectors the lengths
// that next_choice and content() rely on.
StateChoice first_choice(const std::vector<DataShape>& shapes, std::size_t outcome) {
    StateChoice choice;
    choice.outcome = outcome;
    for (const DataSpace& space : shapes[outcome].spaces) {
        choice.digits.emplace_back(space.radices().size(), 0);
    }
    return choice;
}

// The outcome is drawn first and the digits after it, so each outcome is as likely as the next,
// however many states it has. The same state may be drawn twice.
StateChoice random_choice(const std::vector<DataShape>& shapes, std::mt19937_64& random) {
    StateChoice choice = first_choice(shapes, random() % shapes.size());
    for (std::size_t s = 0; s < choice.digits.size(); ++s) {
        const std::vector<std::size_t> radices = shapes[choice.outcome].spaces[s].radices();
        for (std::size_t d = 0; d < radices.size(); ++d) {
            choice.digits[s][d] = random() % radices[d];
        }
    }
    return choice;
}

// The next state in order: the digits of each space, then the next outcome.
void next_choice(const std::vector<DataShape>& shapes, StateChoice& choice) {
    const DataShape& shape = shapes[choice.outcome];
    // The first digit turns fastest and a full one carries on, through the other digits and into
    // the next space. Sizes 2 and 3 give 0,0 then 1,0 then 0,1 then 1,1 then 0,2 then 1,2.
    for (std::size_t s = 0; s < choice.digits.size(); ++s) {
        const std::vector<std::size_t> radices = shape.spaces[s].radices();
        for (std::size_t d = 0; d < radices.size(); ++d) {
            if (++choice.digits[s][d] < radices[d]) {
                return;
            }
            choice.digits[s][d] = 0;
        }
    }
    // All digits have wrapped, so this outcome is exhausted. After the last outcome the choice is
    // back at its start, and the caller must stop by count.
    if (choice.outcome + 1 < shapes.size()) {
        choice = first_choice(shapes, choice.outcome + 1);
    }
}

// The files of a state, name by name: the chosen content where the data is unsettled and looked
// at, what the run left otherwise.
std::vector<std::pair<std::string, std::string>> files_of(const CrashModel& model,
                                                          const NameOutcome& outcome,
                                                          const DataShape& shape,
                                                          const StateChoice& choice) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [name, inode] : outcome.names) {
        const auto space = std::find(shape.inodes.begin(), shape.inodes.end(), inode);
        if (space != shape.inodes.end()) {
            const auto s = static_cast<std::size_t>(space - shape.inodes.begin());
            files.emplace_back(name, shape.spaces[s].content(choice.digits[s]));
        } else {
            // Either nothing is pending and this is also the flushed content, or the name is one
            // that check_run does not look at.
            files.emplace_back(name, model.inodes().at(inode).current);
        }
    }
    return files;
}

// The broken state for a developer: the operations kept and dropped, the data chosen, the files.
std::string explain(const std::string& point, const std::string& out, const CrashModel& model,
                    const NameOutcome& outcome, const DataShape& shape, const StateChoice& choice,
                    const std::map<std::string, std::string>& on_disk, const Promise& promise,
                    const StateCheck& verdict) {
    std::ostringstream report;
    report << "a power cut " << point << " may leave a state that breaks the promise\n";
    report << "  printed so far ends with " << last_lines(out) << "\n";
    report << "  name operations not yet flushed:\n";
    if (outcome.kept.empty() && outcome.dropped.empty()) {
        report << "    none\n";
    }
    const std::vector<NameOp>& name_ops = model.name_ops();
    for (std::size_t k = 0; k < name_ops.size(); ++k) {
        // Durable operations may still be in the list behind an unsettled one; they are not part
        // of the choice and are left out.
        if (!name_ops[k].durable) {
            const bool kept =
                std::find(outcome.kept.begin(), outcome.kept.end(), k) != outcome.kept.end();
            report << "    " << (kept ? "kept     " : "dropped  ") << describe_name_op(name_ops[k])
                   << "\n";
        }
    }
    report << "  data not yet flushed:\n";
    if (shape.inodes.empty()) {
        report << "    none under the names checked\n";
    }
    for (std::size_t s = 0; s < shape.inodes.size(); ++s) {
        report << "    inode " << shape.inodes[s] << ": "
               << shape.spaces[s].describe(choice.digits[s]) << "\n";
    }
    report << "  the directory then holds:\n";
    for (const auto& [name, content] : on_disk) {
        const auto old_content = promise.old_content.find(name);
        const auto new_content = promise.new_content.find(name);
        std::string what = preview(content);
        // The old content is tested first, so a target whose two contents are equal shows as old.
        if (old_content != promise.old_content.end() && content == old_content->second) {
            what = "old content";
        } else if (new_content != promise.new_content.end() && content == new_content->second) {
            what = "new content";
        }
        report << "    " << name << " (inode " << outcome.names.at(name) << "): " << what << "\n";
    }
    report << "  broken: " << verdict.message << "\n";
    return report.str();
}

}  // namespace

// Point i is a power cut just before operation i, and the last point is the end of the run. At
// each one it lists the name outcomes, works out the data choices under them and tries the states.
// options.scratch must be a directory kept for this purpose, as replay removes the files in it
// before each state.
CheckResult check_run(const std::vector<TraceOp>& ops, const std::string& root,
                      const std::vector<InitialFile>& initial, const Promise& promise,
                      const std::string& output, ModelOptions model_options,
                      const CheckOptions& options) {
    CheckResult result;
    // Returns a copy of the result so far, so the counts of points and states survive a failure.
    // The kind "model" marks a run that could not be judged, as opposed to a broken promise.
    auto fail = [&](const std::string& kind, const std::string& report) {
        result.violated = true;
        result.kind = kind;
        result.report = report;
        return result;
    };
    CrashModel model(root, initial, model_options);
    // One generator for the whole run: the same trace and seed try the same states.
    std::mt19937_64 random(options.seed);
    // Unsettled data is varied only under these names. Temporary files are judged by name alone,
    // so varying their content would multiply the states without changing a verdict.
    std::set<std::string> checked_names(promise.targets.begin(), promise.targets.end());
    for (const InitialFile& file : initial) {
        checked_names.insert(file.name);
    }

    bool evaluate = true;
    std::set<std::string> done_before;
    // Runs one past the last operation, to judge the state in which the program ended.
    for (std::size_t i = 0; i <= ops.size(); ++i) {
        // How much had been printed when the operation was recorded. What a user has been told by
        // then decides which files must already be new.
        const long long out_size =
            i < ops.size() ? ops[i].out_size : static_cast<long long>(output.size());
        if (out_size < 0 || out_size > static_cast<long long>(output.size())) {
            return fail("model", "standard output was not a regular file during the run");
        }
        const std::string out = output.substr(0, static_cast<std::size_t>(out_size));
        const std::set<std::string> done = promise.reported_done(out);
        // The verdict depends on the possible states and on the files reported done. If neither
        // has changed since the last point, the answer would be the same.
        if (evaluate || done != done_before) {
            ++result.points;
            // At most 65536 choices of names; without prefix ordering, that covers up to 16
            // unsettled operations in full.
            const std::vector<NameOutcome> outcomes = name_outcomes(model, 1u << 16);
            std::vector<DataShape> shapes;
            std::size_t total = 0;
            for (const NameOutcome& outcome : outcomes) {
                DataShape shape;
                for (const auto& [name, inode] : outcome.names) {
                    const Inode& data = model.inodes().at(inode);
                    // Without pending changes an inode has one possible content and needs no
                    // space, and a second name of the same inode shares the one it has.
                    if (checked_names.count(name) == 0 || data.pending.empty() ||
                        std::find(shape.inodes.begin(), shape.inodes.end(), inode) !=
                            shape.inodes.end()) {
                        continue;
                    }
                    shape.inodes.push_back(inode);
                    shape.spaces.emplace_back(data, model_options.block_size);
                    shape.count = saturating_product(shape.count, shape.spaces.back().count());
                }
                // An unsigned sum that wraps comes out smaller than it began; the total then stays
                // at the maximum and the point is sampled.
                total = total + shape.count < total ? std::numeric_limits<std::size_t>::max()
                                                    : total + shape.count;
                shapes.push_back(std::move(shape));
            }
            // all the states there are, or a seeded sample of them
            const bool sampled = total > options.exhaustive_limit;
            if (sampled) {
                ++result.sampled_points;
            }
            StateChoice choice = first_choice(shapes, 0);
            // `total` is the exact number of states when not sampling, so next_choice goes through
            // each of them once.
            for (std::size_t n = 0; n < (sampled ? options.sample_count : total); ++n) {
                if (sampled) {
                    choice = random_choice(shapes, random);
                }
                const NameOutcome& outcome = outcomes[choice.outcome];
                const DataShape& shape = shapes[choice.outcome];
                const auto files = files_of(model, outcome, shape, choice);
                std::string error;
                // The state is made as real files and read back, so what is judged is what a
                // program would find on the disk, hard links included.
                if (!replay(options.scratch, files, outcome.names, error)) {
                    return fail("model", error);
                }
                std::map<std::string, std::string> on_disk;
                for (const auto& file : files) {
                    on_disk[file.first] = read_whole(options.scratch + "/" + file.first);
                }
                ++result.states;
                result.sampled_states += sampled ? 1 : 0;
                const StateCheck verdict = check_state(on_disk, promise, initial, done);
                if (!verdict.kind.empty()) {
                    const std::string point =
                        i < ops.size()
                            ? "before #" + std::to_string(i) + " (" + describe(ops[i], model) + ")"
                            : std::string("at the end of the run");
                    return fail(verdict.kind, explain(point, out, model, outcome, shape, choice,
                                                      on_disk, promise, verdict));
                }
                // Sampling draws a new choice at the top of the loop, so only the full walk steps
                // forward here.
                if (!sampled) {
                    next_choice(shapes, choice);
                }
            }
        }
        done_before = done;
        if (i == ops.size()) {
            break;
        }
        std::string error;
        bool changed = false;
        // Applied after the check, so that the states before operation i do not include it. The
        // index passed on is the number that messages show after "#".
        if (!model.apply(ops[i], i, error, changed)) {
            return fail("model", error);
        }
        // Closing a file or writing outside the root leaves the possible states as they were, and
        // the next point is then skipped unless more files were reported done.
        evaluate = changed;
    }
    return result;
}

}  // namespace voxa::powerloss
