// One table of the implementations of a set of kernels, for the line copier and the converter
// alike: each has a name, what it needs of the processor and its functions, and they are listed
// from the baseline, which runs everywhere, to the fastest.
//
//     const Implementation<CopierLoops> kAll[] = {
//         {"baseline", {}, baseline_loops},
//         {"avx2", cpu_features_of_target(VOXA_AVX2_COPIER), avx2_loops},
//     };
//     static const KernelTable<CopierLoops> table(kAll);
//     run(table.chosen().functions);
//
// A program runs the fastest one this processor offers, or the one the environment variable
// VOXA_KERNEL names (VOXA_KERNEL=baseline), so that tests and measurements can run each on one
// machine. It reads the variable once, at its start, and refuses to run when the name is not one
// of those available here: a forced run that quietly took another would test the wrong one.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "cpufeatures/cpu_features.h"

namespace voxa {

template <class Functions>
struct Implementation {
    const char* name;
    CpuFeatures needs;  // cpu_features_of_target() of the list its functions are compiled for
    Functions functions;
};

// What VOXA_KERNEL names, read at the first call; empty when it is unset or empty.
std::string_view forced_kernel_name();

template <class Functions>
class KernelTable {
  public:
    // `all` from the baseline, which needs nothing, to the fastest.
    explicit KernelTable(std::span<const Implementation<Functions>> all) {
        for (const Implementation<Functions>& implementation : all) {
            if (cpu_features().includes(implementation.needs)) {
                available_.push_back(implementation);
            }
        }
    }

    // Those this processor runs, the baseline first and the fastest last.
    std::span<const Implementation<Functions>> available() const { return available_; }

    const Implementation<Functions>& fastest() const { return available_.back(); }

    // The available one of that name, or null.
    const Implementation<Functions>* find(std::string_view name) const {
        for (const Implementation<Functions>& implementation : available_) {
            if (name == implementation.name) {
                return &implementation;
            }
        }
        return nullptr;
    }

    // What the program runs: the one VOXA_KERNEL names, else the fastest.
    const Implementation<Functions>& chosen() const {
        const Implementation<Functions>* forced = find(forced_kernel_name());
        return forced != nullptr ? *forced : fastest();
    }

    // Before a run touches anything: false, after saying so on standard error, when VOXA_KERNEL
    // names none of the available ones.
    bool forced_name_is_available() const {
        const std::string_view name = forced_kernel_name();
        if (name.empty() || find(name) != nullptr) {
            return true;
        }
        std::fprintf(
            stderr,
            "VOXA_KERNEL=%.*s : variante inconnue ou que ce processeur n'execute pas (ici :",
            static_cast<int>(name.size()), name.data());
        for (const Implementation<Functions>& implementation : available_) {
            std::fprintf(stderr, " %s", implementation.name);
        }
        std::fputs(").\n", stderr);
        return false;
    }

  private:
    std::vector<Implementation<Functions>> available_;
};

}  // namespace voxa
