// Flushing a batch's new files to disk at once. After the first flush of a batch commits the
// journal, each later flush waits for a cache flush of its own; issued together, the kernel
// merges them. Private to safefile/.
#pragma once

#include <cstddef>

#include "safefile/host.h"

namespace voxa::host {

// Flushes each of the `count` files to disk once, as flush_file does, and leaves its answer in
// `errors` (0, or the error code). Where the host gives threads, a batch of more than one file is
// flushed by a few threads (one a processor, at most 8; VOXA_FLUSH_THREADS=N for N) made at the
// first such batch, which take no signal, while the calling thread waits; elsewhere, on tmpfs
// (whose flush writes nothing) unless threads were asked for, or with VOXA_FLUSH_THREADS=1, one
// after the other.
void flush_files(const Handle* files, int* errors, std::size_t count);

}  // namespace voxa::host
