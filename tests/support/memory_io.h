// The line copier's ends in memory, for tests, fuzzers and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dictool/byte_source.h"
#include "dictool/line_copier.h"

namespace voxa {

// Hands out at most `chunk` bytes per read, to show that lines may straddle reads.
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::string_view data, std::size_t chunk = static_cast<std::size_t>(-1))
        : data_(data), chunk_(chunk) {}
    long read(char* buffer, std::size_t size) override {
        std::size_t count = data_.size();
        if (count > size) {
            count = size;
        }
        if (count > chunk_) {
            count = chunk_;
        }
        std::memcpy(buffer, data_.data(), count);
        data_.remove_prefix(count);
        return static_cast<long>(count);
    }

  private:
    std::string_view data_;
    std::size_t chunk_;
};

class StringSink final : public LineSink {
  public:
    char* reserve(std::size_t size) override {
        text.resize(used_ + size);
        return text.data() + used_;
    }
    void advance(std::size_t size) override {
        used_ += size;
        text.resize(used_);
    }
    std::uint64_t mark() const override { return used_; }
    void rewind_to(std::uint64_t mark) override {
        used_ = static_cast<std::size_t>(mark);
        text.resize(used_);
    }

    std::string text;

  private:
    std::size_t used_ = 0;
};

}  // namespace voxa
