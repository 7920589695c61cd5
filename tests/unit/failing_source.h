// A source that hands out one line and then fails, for the read-error paths.
#pragma once

#include <algorithm>

#include "dictool/byte_source.h"

namespace voxa {

class FailingSource final : public ByteSource {
  public:
    long read(char* buffer, std::size_t size) override {
        if (calls_++ == 0 && size > 4) {
            std::copy_n("mot\n", 4, buffer);
            return 4;
        }
        return -1;
    }

  private:
    int calls_ = 0;
};

}  // namespace voxa
