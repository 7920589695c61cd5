/*
 * Cuts a byte source into lines and hands them out as views into its own buffer. next() searches
 * from scan_ and calls fill() whenever the bytes at hand cannot settle where the line ends; fill()
 * may move or reallocate the buffer, so positions are kept as offsets, with start_ <= scan_ <=
 * end_. reset() must come before the first next().
 */
#include "line_reader.h"

#include <cstring>

namespace voxa {
namespace {

constexpr char kEndOfFileMark = 0x1A;

// First CR or LF in [begin, end), or end.
const char* find_line_end(const char* begin, const char* end) {
    const void* lf = std::memchr(begin, '\n', static_cast<std::size_t>(end - begin));
    const char* limit = lf != nullptr ? static_cast<const char*>(lf) : end;
    const void* cr = std::memchr(begin, '\r', static_cast<std::size_t>(limit - begin));
    return cr != nullptr ? static_cast<const char*>(cr) : limit;
}

}  // namespace

LineReader::LineReader(std::size_t block_size)
    : buffer_(block_size < STREAM_BUFFER_SIZE ? STREAM_BUFFER_SIZE : block_size) {}

void LineReader::reset(ByteSource& source) {
    source_ = &source;
    start_ = scan_ = lone_cr_ = end_ = 0;
    eof_ = error_ = false;
}

// Keeps the unfinished line, makes room behind it and reads more. False when nothing came.
bool LineReader::fill() {
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        scan_ -= start_;
        // Held at 0, since the unsigned difference would wrap when the mark lies before the line.
        lone_cr_ = lone_cr_ > start_ ? lone_cr_ - start_ : 0;
        start_ = 0;
    }
    if (end_ == buffer_.size()) {
        buffer_.resize(buffer_.size() * 2);  // a line longer than the buffer
    }
    long got = source_->read(buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
        end_ += static_cast<std::size_t>(got);
        return true;
    }
    error_ = got < 0;
    eof_ = true;
    if (end_ > start_ && buffer_[end_ - 1] == kEndOfFileMark) {
        --end_;
        // next() has already moved scan_ to the old end, past the dropped mark.
        if (scan_ > end_) {
            scan_ = end_;
        }
    }
    return false;
}

bool LineReader::next(std::string_view& line) {
    for (;;) {
        const char* base = buffer_.data();
        const char* hit = find_line_end(base + scan_, base + end_);
        std::size_t at = static_cast<std::size_t>(hit - base);
        if (at < end_) {
            std::size_t after = at + 1;
            if (*hit == '\r' && at >= lone_cr_) {
                std::size_t run = after;
                while (run < end_ && base[run] == '\r') {
                    ++run;
                }
                if (run == end_ && !eof_) {
                    scan_ = at;  // whether an LF follows the CRs is still unknown
                    // The result is not needed: a failed fill sets eof_, and the next round then
                    // settles the CRs with what is there.
                    fill();
                    continue;
                }
                if (run < end_ && base[run] == '\n') {
                    after = run + 1;
                } else {
                    // In "a\r\rb" the run ends at 3, so the CR at 2 ends an empty line without
                    // another look ahead. A long run of CRs is thus walked once, not once per CR.
                    lone_cr_ = run;
                }
            }
            line = std::string_view(base + start_, at - start_);
            start_ = scan_ = after;
            return true;
        }
        scan_ = end_;
        if (eof_ || !fill()) {
            if (start_ == end_) {
                return false;
            }
            // Taken from buffer_ afresh, because fill() may have left `base` stale.
            line = std::string_view(buffer_.data() + start_, end_ - start_);
            start_ = scan_ = end_;
            return true;
        }
    }
}

}  // namespace voxa
