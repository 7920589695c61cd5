#include "safefile/flush_pool.h"

#ifndef _WIN32
#include <linux/futex.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#endif

namespace voxa::host {
namespace {

void flush_one_by_one(const Handle* files, int* errors, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        errors[i] = flush_file(files[i]);
    }
}

#ifndef _WIN32

// Beyond eight threads the flushes of one disk merge little more, and each thread woken costs
// CPU time.
constexpr unsigned kDefaultMaxThreads = 8;
constexpr unsigned kMaxThreads = 16;
// A worker calls fsync and little else; the default stack would reserve 8 MiB each.
constexpr std::size_t kWorkerStackSize = 256 * 1024;

// VOXA_FLUSH_THREADS when it is a number from 1 (the plain loop), for tests and comparisons;
// 0 when it is not set, or not such a number.
unsigned threads_asked() {
    static const unsigned asked = [] {
        const char* text = std::getenv("VOXA_FLUSH_THREADS");
        if (text == nullptr || *text == '\0') {
            return 0u;
        }
        char* end = nullptr;
        const unsigned long count = std::strtoul(text, &end, 10);
        return *end == '\0' && count >= 1
                   ? static_cast<unsigned>(std::min<unsigned long>(count, kMaxThreads))
                   : 0u;
    }();
    return asked;
}

// Those asked for, else one a processor up to kDefaultMaxThreads.
unsigned wanted_threads() {
    if (threads_asked() != 0) {
        return threads_asked();
    }
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 1 ? static_cast<unsigned>(std::min<long>(processors, kDefaultMaxThreads))
                          : 1;
}

// Waits while `word` holds `expected`; returns at once where it no longer does.
void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    // woken, interrupted or seeing another value, the caller looks again
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
}

void wake(std::atomic<std::uint32_t>& word, int waiters) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, waiters,
            nullptr, nullptr, 0);
}

// Threads made once a run that flush the files of one batch at a time, taking the next file
// from a shared count. A batch costs one wakeup of the workers, one wait of each, and one
// wakeup of the caller by the last to finish: no lock, which eight threads woken at once would
// fight over.
class FlushPool {
  public:
    FlushPool() = default;
    FlushPool(const FlushPool&) = delete;
    FlushPool& operator=(const FlushPool&) = delete;
    ~FlushPool() {
        stopping_.store(true, std::memory_order_relaxed);
        batch_.fetch_add(kBatchStep, std::memory_order_release);
        wake(batch_, INT_MAX);
        for (unsigned i = 0; i < thread_count_; ++i) {
            pthread_join(threads_[i], nullptr);
        }
    }

    // Makes up to `wanted` workers, each with every signal blocked, so that an interruption or
    // a lease's break is always handled by the thread that runs the replacement. Fewer where
    // the system gives fewer threads: those made flush, and with none the caller does.
    void start(unsigned wanted) {
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        if (pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) {
            return;  // a worker that could take a signal must not be made
        }
        pthread_attr_t attributes;
        const bool sized = pthread_attr_init(&attributes) == 0;
        // the stack size is a hint: without it a thread takes the default
        if (sized) {
            pthread_attr_setstacksize(&attributes, kWorkerStackSize);
        }
        while (thread_count_ < wanted) {
            starts_[thread_count_] = {this, thread_count_};
            if (pthread_create(&threads_[thread_count_], sized ? &attributes : nullptr, work,
                               &starts_[thread_count_]) != 0) {
                break;
            }
            ++thread_count_;
        }
        if (sized) {
            pthread_attr_destroy(&attributes);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // only that mask, given back
    }

    unsigned thread_count() const { return thread_count_; }

    void flush(const Handle* files, int* errors, std::size_t count) {
        const auto joining =
            static_cast<std::uint32_t>(std::min<std::size_t>(thread_count_, count));
        files_ = files;
        errors_ = errors;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        busy_.store(joining, std::memory_order_relaxed);
        // the number of the batch and how many workers take part in it, read together
        const std::uint32_t batch =
            (batch_.load(std::memory_order_relaxed) & ~kJoiningMask) + kBatchStep;
        batch_.store(batch | joining, std::memory_order_release);
        wake(batch_, INT_MAX);
        for (std::uint32_t busy; (busy = busy_.load(std::memory_order_acquire)) != 0;) {
            wait_while(busy_, busy);
        }
    }

  private:
    struct Start {
        FlushPool* pool;
        unsigned index;
    };

    static void* work(void* start) {
        const Start& at = *static_cast<const Start*>(start);
        at.pool->serve(at.index);
        return nullptr;
    }

    void serve(unsigned index) {
        std::uint32_t seen = 0;
        for (;;) {
            std::uint32_t batch = batch_.load(std::memory_order_acquire);
            while (batch == seen) {
                wait_while(batch_, seen);
                batch = batch_.load(std::memory_order_acquire);
            }
            seen = batch;
            if (stopping_.load(std::memory_order_relaxed)) {
                return;
            }
            if (index >= (batch & kJoiningMask)) {
                continue;  // a batch with fewer files than workers
            }
            for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) {
                errors_[i] = flush_file(files_[i]);
            }
            if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                wake(busy_, 1);
            }
        }
    }

    // batch_: a count of batches above, the workers taking part below
    static constexpr std::uint32_t kJoiningMask = 0x1f;
    static constexpr std::uint32_t kBatchStep = kJoiningMask + 1;
    static_assert(kMaxThreads <= kJoiningMask);

    pthread_t threads_[kMaxThreads] = {};
    Start starts_[kMaxThreads] = {};
    unsigned thread_count_ = 0;
    std::atomic<std::uint32_t> batch_{0};
    std::atomic<std::uint32_t> busy_{0};  // the workers of this batch still flushing
    std::atomic<bool> stopping_{false};
    // the batch, set before batch_ says it is there, and stable until busy_ is 0
    const Handle* files_ = nullptr;
    int* errors_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
};

// Whether a flush to the file system of `file` writes anything: on tmpfs and ramfs it returns at
// once, and threads would only cost their wakeups. Only a hint: a file system that cannot be
// told is taken as one that writes.
bool flushes_write(Handle file) {
    struct statfs system;
    if (fstatfs(static_cast<int>(file), &system) != 0) {
        return true;
    }
    // f_type is an int on 32-bit hosts, and RAMFS_MAGIC above INT_MAX: compared as 32 bits
    const auto type = static_cast<std::uint32_t>(system.f_type);
    return type != TMPFS_MAGIC && type != RAMFS_MAGIC;
}

// The run's pool, made at the first batch of more than one file; null when threads are not
// wanted or none could be made.
FlushPool* run_pool() {
    static FlushPool pool;
    static const bool usable = [] {
        const unsigned wanted = wanted_threads();
        if (wanted > 1) {
            pool.start(wanted);
        }
        return pool.thread_count() > 0;
    }();
    return usable ? &pool : nullptr;
}

#endif

}  // namespace

void flush_files(const Handle* files, int* errors, std::size_t count) {
#ifndef _WIN32
    // threads asked for are had anywhere, so that the tests run them on tmpfs too
    // one thread asked for is the plain loop, whatever the file system
    if (count > 1 && threads_asked() != 1 && (threads_asked() > 1 || flushes_write(files[0]))) {
        if (FlushPool* pool = run_pool()) {
            pool->flush(files, errors, count);
            return;
        }
    }
#endif
    flush_one_by_one(files, errors, count);
}

}  // namespace voxa::host
