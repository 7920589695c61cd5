#include "safefile/flush_pool.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#endif

namespace voxa::host {
namespace {

void flush_one_by_one(const Handle* files, int* errors, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        errors[i] = flush_file(files[i]);
    }
}

#ifndef _WIN32

// More threads merge no more flushes on one disk: they only cost their making.
constexpr unsigned kDefaultMaxThreads = 8;
constexpr unsigned kMaxThreads = 16;
// A worker calls fsync and little else; the default stack would reserve 8 MiB each.
constexpr std::size_t kWorkerStackSize = 256 * 1024;

// VOXA_FLUSH_THREADS when it is a number from 1 (the plain loop), else one a processor.
unsigned wanted_threads() {
    const char* asked = std::getenv("VOXA_FLUSH_THREADS");
    if (asked != nullptr && *asked != '\0') {
        char* end = nullptr;
        const unsigned long count = std::strtoul(asked, &end, 10);
        if (*end == '\0' && count >= 1) {
            return static_cast<unsigned>(std::min<unsigned long>(count, kMaxThreads));
        }
    }
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 1 ? static_cast<unsigned>(std::min<long>(processors, kDefaultMaxThreads))
                          : 1;
}

// Threads made once a run that flush the files of one batch at a time, taking the next file
// from a shared count; they wake once a batch, and the last to finish wakes the caller.
class FlushPool {
  public:
    FlushPool() = default;
    FlushPool(const FlushPool&) = delete;
    FlushPool& operator=(const FlushPool&) = delete;
    ~FlushPool() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        work_came_.notify_all();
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
        while (thread_count_ < wanted &&
               pthread_create(&threads_[thread_count_], sized ? &attributes : nullptr, work,
                              this) == 0) {
            ++thread_count_;
        }
        if (sized) {
            pthread_attr_destroy(&attributes);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // only that mask, given back
    }

    unsigned thread_count() const { return thread_count_; }

    void flush(const Handle* files, int* errors, std::size_t count) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            files_ = files;
            errors_ = errors;
            count_ = count;
            next_.store(0, std::memory_order_relaxed);
            joining_ = static_cast<unsigned>(std::min<std::size_t>(thread_count_, count));
            busy_ = joining_;
            ++batch_;
        }
        work_came_.notify_all();
        std::unique_lock<std::mutex> guard(lock_);
        work_done_.wait(guard, [this] { return busy_ == 0; });
    }

  private:
    static void* work(void* pool) {
        static_cast<FlushPool*>(pool)->serve(next_worker_index_.fetch_add(1));
        return nullptr;
    }

    void serve(unsigned index) {
        std::unique_lock<std::mutex> guard(lock_);
        std::uint64_t seen = 0;
        for (;;) {
            work_came_.wait(guard, [&] { return stopping_ || batch_ != seen; });
            if (stopping_) {
                return;
            }
            seen = batch_;
            if (index >= joining_) {
                continue;  // a batch with fewer files than workers
            }
            guard.unlock();
            for (std::size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) {
                errors_[i] = flush_file(files_[i]);
            }
            guard.lock();
            if (--busy_ == 0) {
                work_done_.notify_one();
            }
        }
    }

    static inline std::atomic<unsigned> next_worker_index_{0};

    pthread_t threads_[kMaxThreads] = {};
    unsigned thread_count_ = 0;
    std::mutex lock_;
    std::condition_variable work_came_;
    std::condition_variable work_done_;
    // the batch, set under the lock before the workers are woken, stable until busy_ is 0
    const Handle* files_ = nullptr;
    int* errors_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    unsigned joining_ = 0;  // the workers that take part in this batch
    unsigned busy_ = 0;     // those of them still flushing
    std::uint64_t batch_ = 0;
    bool stopping_ = false;
};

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
    if (count > 1) {
        if (FlushPool* pool = run_pool()) {
            pool->flush(files, errors, count);
            return;
        }
    }
#endif
    flush_one_by_one(files, errors, count);
}

}  // namespace voxa::host
