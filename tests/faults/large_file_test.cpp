// Files past 4 GiB, whose sizes and offsets a 32-bit build must hold in 64 bits: each converter
// direction and a dictionary tool on a sparse file of lines of NUL bytes, with marked lines just
// past 2 GiB, just past 4 GiB and at the end, where a 32-bit offset would wrap or stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fault_support.h"

namespace voxa::testing {
namespace {

constexpr std::uint64_t kGiB64 = kGiB;  // sizes past 4 GiB, which a 32-bit size_t cannot hold
constexpr std::uint64_t kLine = kMiB;   // every line is a MiB of NULs, or a marked line
constexpr std::uint64_t kSize = 4 * kGiB64 + 2 * kLine;

// A piece of non-NUL bytes in the sparse file; everything between pieces is a hole.
struct Piece {
    std::uint64_t offset;
    std::string bytes;
    bool starts_line;  // else it ends a line of NULs
};

std::vector<Piece> layout() {
    std::string head;
    for (int i = 0; i < 100; ++i) {
        head += "kmot\r\n";
    }
    const std::vector<Piece> marks = {
        // words first: a letter file that starts with NULs is no text a dictionary tool takes
        {0, head, true},
        {2 * kGiB64, "# commentaire \x82t\x82\r\n", true},
        {4 * kGiB64, "\x82t\x82 d\x82j\x85\r\n", true},
        // ISO 8859-1 letters that outweigh the code page 437 ones: lat2dos converts the file too
        {kSize - kLine,
         "fin: \xe9t\xe9 \xe0 l'\xe9"
         "cole, \xe7"
         "a \xe8re \xee"
         "le \xe2me\r\n",
         true},
    };
    std::vector<Piece> pieces;
    std::size_t next_mark = 0;
    for (std::uint64_t end = kLine; end <= kSize; end += kLine) {
        while (next_mark < marks.size() && marks[next_mark].offset < end) {
            pieces.push_back(marks[next_mark++]);
        }
        pieces.push_back({end - 1, "\n", false});
    }
    return pieces;
}

// What a program makes of a piece; NULs map to themselves in every program.
using Transform = std::string (*)(const Piece&);

std::string to_latin(const Piece& piece) {
    return converted(piece.bytes, Direction::dos2lat);
}
std::string to_ibm(const Piece& piece) {
    return converted(piece.bytes, Direction::lat2dos);
}
std::string unremarked(const Piece& piece) {
    // a line feed alone ends a line of NULs, which is kept
    return piece.starts_line ? dictionary_output(piece.bytes, LineRule::drop_comments_and_empty)
                             : piece.bytes;
}

std::string pread_exactly(int fd, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t have = 0;
    while (have < size) {
        const ssize_t got =
            pread(fd, bytes.data() + have, size - have, static_cast<off_t>(offset + have));
        if (got <= 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return bytes;
}

class LargeFile : public ::testing::Test {
  protected:
    void SetUp() override {
        if (sizeof(void*) >= 8) {
            GTEST_SKIP() << "a 64-bit build has 64-bit offsets by nature; the 32-bit builds run "
                            "this (cmake --preset i686 or armhf)";
        }
        struct statvfs volume = {};
        ASSERT_EQ(statvfs(scratch_.path().c_str(), &volume), 0);
        const std::uint64_t free_bytes =
            static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
        if (free_bytes < kSize + kGiB64) {
            GTEST_SKIP() << "the new content of a " << kSize << "-byte file needs more room than "
                         << free_bytes << " bytes free in " << scratch_.path();
        }
    }

    // The sparse file at `path`: only the pieces take room on disk.
    void make(const std::string& path) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0) << std::strerror(errno);
        for (const Piece& piece : pieces_) {
            ASSERT_EQ(pwrite(fd, piece.bytes.data(), piece.bytes.size(),
                             static_cast<off_t>(piece.offset)),
                      static_cast<ssize_t>(piece.bytes.size()));
        }
        close(fd);
    }

    // Each transformed piece at its place, NULs between them, and the size they add up to.
    void expect_transformed(const std::string& path, Transform transform) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        std::uint64_t in = 0;
        std::uint64_t out = 0;
        int wrong = 0;
        for (const Piece& piece : pieces_) {
            out += piece.offset - in;
            const std::string expected = transform(piece);
            // the NULs before each piece, as far as a page back, then the piece
            const std::uint64_t gap = std::min<std::uint64_t>(piece.offset - in, 4096);
            const std::string got = pread_exactly(fd, out - gap, gap + expected.size());
            if (got != std::string(gap, '\0') + expected && ++wrong <= 3) {
                ADD_FAILURE() << "input offset " << piece.offset << ", output offset " << out
                              << ": not the converted piece";
            }
            out += expected.size();
            in = piece.offset + piece.bytes.size();
        }
        out += kSize - in;
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(static_cast<std::uint64_t>(lseek(fd, 0, SEEK_END)), out);
        close(fd);
    }

    ScratchDir scratch_;
    const std::vector<Piece> pieces_ = layout();
};

TEST_F(LargeFile, ConvertsBothWaysPast4GiB) {
    for (const auto& [program, transform] :
         {std::pair{&kDos2lat, &to_latin}, std::pair{&kLat2dos, &to_ibm}}) {
        const std::string path = scratch_ / "grand.txt";
        make(path);
        ASSERT_FALSE(HasFatalFailure());
        ProgramRun run;
        run.program = *program;
        run.args = {"-f", "grand.txt"};  // its NUL bytes are no text: forced
        run.cwd = scratch_.path();
        run.no_input = true;
        const ProgramResult result = run_program(run);
        EXPECT_EQ(result.exit_status, 0) << *program;
        EXPECT_EQ(result.out, "Traitement de grand.txt...termine.\n") << *program;
        if (result.exit_status == 0) {
            expect_transformed(path, transform);
        }
        EXPECT_EQ(list_dir(scratch_.path()), std::vector<std::string>{"grand.txt"});
        unlink(path.c_str());
    }
}

TEST_F(LargeFile, ADictionaryToolRewritesALetterPast4GiB) {
    WordList words(scratch_ / "lexique");
    unlink(words.path('k').c_str());
    make(words.path('k'));
    ASSERT_FALSE(HasFatalFailure());
    const ProgramResult result = run_program(dictionary_run(kUnremark, words.dir()));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with("Hop, j'ai fini.\n"));
    if (result.exit_status == 0) {
        expect_transformed(words.path('k'), &unremarked);
    }
    EXPECT_EQ(words.read('l'), "lmot\n");
    EXPECT_EQ(temp_files(words.dir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace voxa::testing
