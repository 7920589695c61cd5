#include "safefile/safe_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstring>
#include <filesystem>
#include <string>

#include "program_runner.h"

namespace voxa {
namespace {

using testing::list_dir;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

#ifndef _WIN32
mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}
#endif

TEST(FileReplacement, ReplacesTheContentAndKeepsTheMode) {
    ScratchDir dir;
    write_file(dir / "a.dic", "ancien\n");
    chmod((dir / "a.dic").c_str(), 0640);
    FileReplacement out(STREAM_BUFFER_SIZE);
    ASSERT_EQ(out.begin(dir / "a.dic"), ReplaceStatus::ok);
    // the temporary file sits beside its target until the rename
    EXPECT_EQ(std::filesystem::path(out.temp_path()).parent_path(), dir.path());
    EXPECT_EQ(list_dir(dir.path()).size(), 2u);
    std::string big(3 * STREAM_BUFFER_SIZE + 5, 'n');
    out.write(big);
    out.put('\n');
    EXPECT_EQ(read_file(dir / "a.dic"), "ancien\n");
    ASSERT_EQ(out.commit(), ReplaceStatus::ok);
    EXPECT_EQ(read_file(dir / "a.dic"), big + "\n");
#ifndef _WIN32  // no such modes on Windows; its attributes are checked below
    EXPECT_EQ(mode_of(dir / "a.dic"), 0640u);
#endif
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.dic"});
}

#ifdef _WIN32
TEST(FileReplacement, KeepsTheAttributesOfTheFile) {
    ScratchDir dir;
    write_file(dir / "a.dic", "ancien\n");
    const DWORD hidden = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(SetFileAttributesA((dir / "a.dic").c_str(), hidden));
    FileReplacement out;
    ASSERT_EQ(out.begin(dir / "a.dic"), ReplaceStatus::ok);
    out.write("nouveau\n");
    ASSERT_EQ(out.commit(), ReplaceStatus::ok);
    EXPECT_EQ(read_file(dir / "a.dic"), "nouveau\n");
    EXPECT_EQ(GetFileAttributesA((dir / "a.dic").c_str()), hidden);
}
#endif

TEST(FileReplacement, ReserveGivesRoomBeyondTheBufferSize) {
    ScratchDir dir;
    write_file(dir / "f", "");
    FileReplacement out(STREAM_BUFFER_SIZE);
    ASSERT_EQ(out.begin(dir / "f"), ReplaceStatus::ok);
    out.write("tete ");
    std::size_t size = 5 * STREAM_BUFFER_SIZE;
    char* room = out.reserve(size);
    std::memset(room, 'r', size);
    out.advance(size);
    ASSERT_EQ(out.commit(), ReplaceStatus::ok);
    EXPECT_EQ(read_file(dir / "f"), "tete " + std::string(size, 'r'));
}

TEST(FileReplacement, DroppedBeforeCommitLeavesTheFileAndNoTemporary) {
    ScratchDir dir;
    write_file(dir / "a.dic", "ancien\n");
    {
        FileReplacement out;
        ASSERT_EQ(out.begin(dir / "a.dic"), ReplaceStatus::ok);
        out.write("nouveau\n");
    }
    EXPECT_EQ(read_file(dir / "a.dic"), "ancien\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.dic"});
}

TEST(FileReplacement, ASymlinkChainStaysAndItsEndIsReplaced) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine makes no symbolic links";
#endif
    ScratchDir dir;
    std::filesystem::create_directory(dir / "vrai");
    write_file(dir / "vrai/a.dic", "ancien\n");
    std::filesystem::create_symlink("vrai/a.dic", dir / "lien1");
    std::filesystem::create_symlink("lien1", dir / "lien2");
    FileReplacement out;
    ASSERT_EQ(out.begin(dir / "lien2"), ReplaceStatus::ok);
    out.write("nouveau\n");
    ASSERT_EQ(out.commit(), ReplaceStatus::ok);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "lien2"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "lien1"));
    EXPECT_EQ(read_file(dir / "vrai/a.dic"), "nouveau\n");
    EXPECT_EQ(list_dir(dir / "vrai"), std::vector<std::string>{"a.dic"});
}

TEST(FileReplacement, ADanglingLinkOrMissingDirectoryGetsNoTemporary) {
    ScratchDir dir;
    FileReplacement out;
    std::vector<std::string> names;
#ifndef _WIN32  // Wine makes no symbolic links
    std::filesystem::create_symlink("nulle-part", dir / "lien");
    EXPECT_EQ(out.begin(dir / "lien"), ReplaceStatus::cannot_create_temp);
    names.push_back("lien");
#endif
    EXPECT_EQ(out.begin(dir / "absent/a.dic"), ReplaceStatus::cannot_create_temp);
    EXPECT_FALSE(out.temp_path().empty());
    EXPECT_EQ(list_dir(dir.path()), names);
}

TEST(FileReplacement, AWriteProtectedFileIsNotReplaced) {
    if (testing::is_superuser()) {
        GTEST_SKIP() << "root may write anything; the program tests cover this as another user";
    }
    ScratchDir dir;
    write_file(dir / "a.dic", "ancien\n");
    chmod((dir / "a.dic").c_str(), 0444);
    FileReplacement out;
    ASSERT_EQ(out.begin(dir / "a.dic"), ReplaceStatus::ok);
    out.write("nouveau\n");
    EXPECT_EQ(out.commit(), ReplaceStatus::not_writable);
    EXPECT_EQ(read_file(dir / "a.dic"), "ancien\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.dic"});
}

TEST(InputFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "rep");
#ifdef _WIN32
    const std::string special = "NUL";  // no FIFOs on Windows: a device
#else
    const std::string special = dir / "fifo";
    ASSERT_EQ(mkfifo(special.c_str(), 0600), 0);
#endif
    write_file(dir / "f", "x");
    InputFile a, b, c, d;
    EXPECT_EQ(a.open(dir / "rep"), OpenStatus::not_regular);
    EXPECT_EQ(b.open(special), OpenStatus::not_regular);
    EXPECT_EQ(c.open(dir / "absent"), OpenStatus::cannot_open);
    ASSERT_EQ(d.open(dir / "f"), OpenStatus::ok);
    char byte = 0;
    EXPECT_EQ(d.read(&byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(d.read(&byte, 1), 0);
}

}  // namespace
}  // namespace voxa
