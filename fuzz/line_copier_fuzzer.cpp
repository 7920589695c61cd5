// The bulk line copier and the line-at-a-time reader against the plain statement of the line
// rules, with the input handed out in reads of every size, so that a line end may fall anywhere
// across reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dictool/byte_source.h"
#include "dictool/dictool.h"
#include "dictool/line_copier.h"
#include "line_reader.h"
#include "line_reference.h"
#include "memory_io.h"
#include "safefile/safe_file.h"

namespace {

using voxa::ByteSource;
using voxa::LineRule;
using LineFilter = bool (*)(std::string_view line);

// The input's first bytes say how it is to be read:
//   byte 0: bits 0-3 how many read sizes follow, bit 4 a read error after the last byte,
//           bit 5 the smallest block the reader accepts instead of the tools' block
//   then one byte per read size: 1 to 127 bytes, or with bit 7 set that many KiB; 0 is "as much
//   as asked"; the sizes are used in turn, none below a 256th of the text
struct Plan {
    std::vector<std::size_t> read_sizes;
    bool fail_at_end = false;
    std::size_t block_size = voxa::kIoBlockSize;
    std::string_view text;
};

Plan plan_from(const std::uint8_t* data, std::size_t size) {
    Plan plan;
    if (size == 0) {
        return plan;
    }
    const std::uint8_t control = data[0];
    std::size_t count = control & 0x0f;
    plan.fail_at_end = (control & 0x10) != 0;
    plan.block_size = (control & 0x20) != 0 ? voxa::STREAM_BUFFER_SIZE : voxa::kIoBlockSize;
    std::size_t at = 1;
    for (; count > 0 && at < size; --count, ++at) {
        const std::uint8_t b = data[at];
        plan.read_sizes.push_back(b == 0 ? 0 : (b & 0x80) != 0 ? (b & 0x7f) * 1024u : b);
    }
    plan.text = std::string_view(reinterpret_cast<const char*>(data) + at, size - at);
    return plan;
}

class PlannedSource final : public ByteSource {
  public:
    // Reads come in at most about 256 pieces: the time an input takes stays linear in its size.
    explicit PlannedSource(const Plan& plan)
        : plan_(plan), left_(plan.text), smallest_(plan.text.size() / 256 + 1) {}
    long read(char* buffer, std::size_t size) override {
        if (left_.empty()) {
            return plan_.fail_at_end ? -1 : 0;
        }
        std::size_t n = size;
        if (!plan_.read_sizes.empty()) {
            const std::size_t wanted = plan_.read_sizes[turn_++ % plan_.read_sizes.size()];
            if (wanted != 0) {
                n = std::min(n, std::max(wanted, smallest_));
            }
        }
        if (n > left_.size()) {
            n = left_.size();
        }
        std::memcpy(buffer, left_.data(), n);
        left_.remove_prefix(n);
        return static_cast<long>(n);
    }

  private:
    const Plan& plan_;
    std::string_view left_;
    std::size_t smallest_;
    std::size_t turn_ = 0;
};

// The filters as their rules state them, one character at a time.
bool plain_comment_or_empty(std::string_view line) {
    return line.empty() || line.front() == '#';
}

bool plain_digit_or_tab(std::string_view line) {
    for (char c : line) {
        if (c == '\t' || (c >= '0' && c <= '9')) {
            return true;
        }
    }
    return false;
}

struct RulePair {
    LineRule tool;
    LineFilter plain;
};

const RulePair kRules[] = {
    {LineRule::drop_comments_and_empty, plain_comment_or_empty},
    {LineRule::drop_digits_and_tabs, plain_digit_or_tab},
};

template <class Drop>
std::string kept_lines(const std::vector<std::string>& lines, Drop drop) {
    std::string out;
    for (const std::string& line : lines) {
        if (!drop(line)) {
            out += line;
            out += '\n';
        }
    }
    return out;
}

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Plan plan = plan_from(data, size);
    const std::vector<std::string> expected = voxa::split_lines_reference(plan.text);

    PlannedSource source(plan);
    voxa::LineReader reader(plan.block_size);
    reader.reset(source);
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line)) {
        lines.emplace_back(line);
    }
    require(reader.failed() == plan.fail_at_end);
    if (!plan.fail_at_end) {
        require(lines == expected);
    }

    for (const RulePair& rule : kRules) {
        const std::string wanted = kept_lines(expected, rule.plain);
        if (!plan.fail_at_end) {
            require(kept_lines(lines, [&](std::string_view l) {
                        return voxa::line_is_dropped(rule.tool, l);
                    }) == wanted);
        }
        // every implementation of the copier this CPU runs
        for (const auto& kernels : voxa::copier_kernels().available()) {
            PlannedSource again(plan);
            voxa::LineCopier copier(plan.block_size, kernels);
            voxa::StringSink sink;
            const bool whole = copier.copy(again, rule.tool, sink);
            require(whole != plan.fail_at_end);
            if (whole) {
                require(sink.text == wanted);
            }
        }
    }
    return 0;
}
