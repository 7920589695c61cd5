// The inner loops on their own, in bytes per second of input: the conversion kernels in both
// directions, each implementation this CPU runs, and the dictionary tools' line pass with each
// rule, both the bulk copier the tools use, in each implementation this CPU runs, and the
// line-at-a-time loop over LineReader. At the end, a table gives for each kernel table (each
// direction of the converter, each rule and line end of the copier) each implementation's speed
// over that of the one below it: an implementation that does not beat it has no place there.
// BENCH_SMALL=1 in the environment makes the texts 1 MiB instead of 8 MiB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "codepage/kernels.h"
#include "corpus.h"
#include "dictool/dictool.h"
#include "dictool/line_copier.h"
#include "line_reader.h"
#include "memory_io.h"
#include "safefile/safe_file.h"

namespace {

using voxa::BlockBuffer;
using voxa::kIoBlockSize;

std::size_t text_size() {
    const char* small = std::getenv("BENCH_SMALL");
    return small != nullptr && *small != '\0' && *small != '0' ? 1u << 20 : 8u << 20;
}

const voxa::bench::Words& words() {
    static const voxa::bench::Words w = voxa::bench::french_words();
    return w;
}

// The line ends the word list is joined with: as made, CR LF, or bare LF.
enum class LineEnds { crlf, lf };

std::string joined_word_list(LineEnds ends) {
    std::string all;
    for (const std::string& file : voxa::bench::word_list(words(), text_size())) {
        all += file;
    }
    if (ends == LineEnds::lf) {
        all.erase(std::remove(all.begin(), all.end(), '\r'), all.end());
    }
    return all;
}

const std::string& text(const std::string& which) {
    static const std::string ibm = voxa::bench::ibm_text(words(), text_size());
    static const std::string latin = voxa::bench::latin_text(words(), text_size());
    static const std::string dos_list = joined_word_list(LineEnds::crlf);
    static const std::string unix_list = joined_word_list(LineEnds::lf);
    return which == "ibm" ? ibm : which == "latin" ? latin : which == "dos" ? dos_list : unix_list;
}

// Block by block, as the program feeds the kernel from its reads.
void convert(benchmark::State& state, voxa::BlockKernel kernel, const std::string& input) {
    BlockBuffer out(voxa::unix_to_dos_max_output(kIoBlockSize));
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    for (auto _ : state) {
        voxa::TextSigns signs;
        for (std::size_t at = 0; at < input.size(); at += kIoBlockSize) {
            const std::size_t n = std::min(kIoBlockSize, input.size() - at);
            benchmark::DoNotOptimize(
                kernel(in + at, n, reinterpret_cast<unsigned char*>(out.data()), signs));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// Stands for the replacement file: a block buffer used over and over.
class BlockSink final : public voxa::LineSink {
  public:
    char* reserve(std::size_t size) override {
        if (used_ + size > buffer_.size()) {
            used_ = 0;
            if (size > buffer_.size()) {
                buffer_.resize(size);
            }
        }
        return buffer_.data() + used_;
    }
    void advance(std::size_t size) override {
        used_ += size;
        advanced_ += size;
    }
    std::uint64_t mark() const override { return advanced_; }
    // what is no longer in the buffer counts as written, as in a file cut short
    void rewind_to(std::uint64_t mark) override {
        const std::uint64_t back = advanced_ - mark;
        used_ = back < used_ ? used_ - static_cast<std::size_t>(back) : 0;
        advanced_ = mark;
    }

  private:
    BlockBuffer buffer_ = BlockBuffer(kIoBlockSize);
    std::size_t used_ = 0;
    std::uint64_t advanced_ = 0;
};

void copy_lines(benchmark::State& state, const voxa::Implementation<voxa::CopierLoops>& kernels,
                voxa::LineRule rule, const std::string& input) {
    voxa::LineCopier copier(kIoBlockSize, kernels);
    BlockSink sink;
    for (auto _ : state) {
        voxa::MemorySource source(input);
        benchmark::DoNotOptimize(copier.copy(source, rule, sink));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void read_lines(benchmark::State& state, voxa::LineRule rule, const std::string& input) {
    voxa::LineReader reader;
    BlockSink sink;
    for (auto _ : state) {
        voxa::MemorySource source(input);
        reader.reset(source);
        std::string_view line;
        while (reader.next(line)) {
            if (!voxa::line_is_dropped(rule, line)) {
                char* out = sink.reserve(line.size() + 1);
                std::copy(line.begin(), line.end(), out);
                out[line.size()] = '\n';
                sink.advance(line.size() + 1);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The implementations of one kernel table, from the baseline up, by their benchmarks' names.
struct Family {
    std::string name;
    std::vector<std::string> implementations;
    std::vector<std::string> benchmarks;
};

std::vector<Family>& families() {
    static std::vector<Family> all;
    return all;
}

void register_benchmarks() {
    Family to_latin{"IbmToLatin", {}, {}};
    Family to_ibm{"LatinToIbm", {}, {}};
    for (const auto& kernels : voxa::conversion_kernels().available()) {
        to_latin.implementations.push_back(kernels.name);
        to_latin.benchmarks.push_back(to_latin.name + "/" + kernels.name);
        benchmark::RegisterBenchmark(to_latin.benchmarks.back().c_str(), convert,
                                     kernels.functions.dos_to_unix, text("ibm"));
        to_ibm.implementations.push_back(kernels.name);
        to_ibm.benchmarks.push_back(to_ibm.name + "/" + kernels.name);
        benchmark::RegisterBenchmark(to_ibm.benchmarks.back().c_str(), convert,
                                     kernels.functions.unix_to_dos, text("latin"));
    }
    families().push_back(to_latin);
    families().push_back(to_ibm);
    const struct {
        const char* name;
        voxa::LineRule rule;
    } rules[] = {{"comment_or_empty", voxa::LineRule::drop_comments_and_empty},
                 {"digit_or_tab", voxa::LineRule::drop_digits_and_tabs}};
    for (const char* list : {"dos", "unix"}) {
        for (const auto& r : rules) {
            const std::string suffix = std::string("/") + r.name + "/" + list + "_line_ends";
            Family copier{"LineCopier" + suffix, {}, {}};
            for (const auto& kernels : voxa::copier_kernels().available()) {
                // the fastest, which the tools use, under the name it always had
                const std::string variant = &kernels == &voxa::copier_kernels().fastest()
                                                ? ""
                                                : std::string("/") + kernels.name;
                copier.implementations.push_back(kernels.name);
                copier.benchmarks.push_back("LineCopier" + suffix + variant);
                benchmark::RegisterBenchmark(copier.benchmarks.back().c_str(), copy_lines,
                                             std::cref(kernels), r.rule, text(list));
            }
            families().push_back(copier);
            benchmark::RegisterBenchmark(("LineReader" + suffix).c_str(), read_lines, r.rule,
                                         text(list));
        }
    }
}

// The console's report, and each benchmark's speed kept for the table at the end: the median
// of its repetitions, or the median the library reports when it reports only that.
class SpeedKeeper final : public benchmark::ConsoleReporter {
  public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            const auto rate = run.counters.find("bytes_per_second");
            if (run.error_occurred || rate == run.counters.end()) {
                continue;
            }
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) {
                repetitions_[name].push_back(rate->second.value);
            } else if (run.aggregate_name == "median") {
                reported_median_[name] = rate->second.value;
            }
        }
    }

    // 0 for a benchmark that did not run (filtered out, or failed).
    double speed(const std::string& name) const {
        if (const auto median = reported_median_.find(name); median != reported_median_.end()) {
            return median->second;
        }
        const auto runs = repetitions_.find(name);
        if (runs == repetitions_.end() || runs->second.empty()) {
            return 0;
        }
        std::vector<double> sorted = runs->second;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

  private:
    std::map<std::string, std::vector<double>> repetitions_;
    std::map<std::string, double> reported_median_;
};

// A markdown table, one row for each implementation that ran.
void print_speed_table(const SpeedKeeper& speeds) {
    std::printf("\n| kernel table | implementation | GiB/s | \u00f7 the one below |\n");
    std::printf("|---|---|---:|---:|\n");
    for (const Family& family : families()) {
        double below = 0;
        for (std::size_t i = 0; i < family.benchmarks.size(); ++i) {
            const double speed = speeds.speed(family.benchmarks[i]);
            if (speed == 0) {
                continue;
            }
            std::printf("| %s | %s | %.2f | ", family.name.c_str(),
                        family.implementations[i].c_str(), speed / (1u << 30));
            if (below == 0) {
                std::printf("%s |\n", i == 0 ? "(the baseline)" : "(none below ran)");
            } else {
                std::printf("%.2f |\n", speed / below);
            }
            below = speed;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SpeedKeeper speeds(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_Color
                                                  : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&speeds);
    benchmark::Shutdown();
    print_speed_table(speeds);
    return 0;
}
