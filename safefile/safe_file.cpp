// What replacing a file's content does the same way on every host: the output buffer.
#include <cstring>

#include "safefile/safe_file.h"

namespace voxa {

InputFile::~InputFile() {
    close();
}

FileReplacement::FileReplacement(std::size_t buffer_size)
    : buffer_(buffer_size < STREAM_BUFFER_SIZE ? STREAM_BUFFER_SIZE : buffer_size) {}

FileReplacement::~FileReplacement() {
    discard();
}

void FileReplacement::write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        if (used_ == buffer_.size()) {
            flush_buffer();
        }
        std::size_t room = buffer_.size() - used_;
        std::size_t chunk = size < room ? size : room;
        std::memcpy(buffer_.data() + used_, bytes, chunk);
        used_ += chunk;
        bytes += chunk;
        size -= chunk;
    }
}

char* FileReplacement::reserve(std::size_t size) {
    if (buffer_.size() - used_ < size) {
        flush_buffer();
        if (buffer_.size() < size) {
            buffer_.resize(size);
        }
    }
    return buffer_.data() + used_;
}

}  // namespace voxa
