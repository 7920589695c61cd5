#include "safefile/safe_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#endif

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program_runner.h"
#include "safefile/host.h"

namespace voxa {
namespace {

using testing::list_dir;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Opens `path` and begins its replacement, as the programs do.
ReplaceStatus begin_at(FileReplacement& out, InputFile& input, const std::string& path) {
    if (input.open(path) != OpenStatus::ok) {
        return ReplaceStatus::not_begun;
    }
    return out.begin(std::move(input));
}

// A run through the queue that writes each file with `writer` and keeps what it is told.
struct RecordingRun : ReplacementRun {
    std::function<Written(std::size_t, FileReplacement&)> writer;
    std::vector<std::size_t> announced;
    std::vector<std::pair<std::size_t, Outcome>> outcomes;
    std::vector<std::size_t> written;  // in the order the files were written

    Written write(std::size_t ticket, FileReplacement& out) override {
        written.push_back(ticket);
        return writer ? writer(ticket, out) : Written::ready;
    }
    bool announce(std::size_t ticket) override {
        announced.push_back(ticket);
        return true;
    }
    bool report(std::size_t ticket, const Outcome& outcome) override {
        outcomes.emplace_back(ticket, outcome);
        return true;
    }
};

// One file through a queue of its own; `write` writes its new content. Its outcome.
Outcome replace_alone(const std::string& path, const std::function<void(FileReplacement&)>& write,
                      std::size_t buffer_size = kWriteBlockSize) {
    RecordingRun run;
    run.writer = [&](std::size_t, FileReplacement& out) {
        write(out);
        return ReplacementRun::Written::ready;
    };
    ReplacementQueue queue(ReplacementQueue::Pace::together, run, buffer_size);
    queue.replace(0, path) && queue.finish();
    EXPECT_EQ(run.outcomes.size(), 1u);
    return run.outcomes.empty() ? Outcome() : run.outcomes.front().second;
}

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
    const std::string big(3 * STREAM_BUFFER_SIZE + 5, 'n');
    const Outcome outcome = replace_alone(
        dir / "a.dic",
        [&](FileReplacement& out) {
            // the new file sits beside its target; on Linux it has no name until it takes its
            // place
            const std::string beside =
                out.new_file_path().empty() ? out.temp_pattern_path() : out.new_file_path();
            EXPECT_EQ(std::filesystem::path(beside).parent_path(), dir.path());
#ifdef _WIN32
            EXPECT_EQ(list_dir(dir.path()).size(), 2u);
#else
            EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.dic"});
#endif
            out.write(big);
            out.put('\n');
            EXPECT_EQ(read_file(dir / "a.dic"), "ancien\n");
        },
        STREAM_BUFFER_SIZE);
    ASSERT_TRUE(outcome.done());
    EXPECT_EQ(read_file(dir / "a.dic"), big + "\n");
#ifndef _WIN32  // no such modes on Windows; its attributes are checked below
    EXPECT_EQ(mode_of(dir / "a.dic"), 0640u);
#endif
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.dic"});
}

#ifndef _WIN32
// The new file is made with the old one's mode where it can be, which the user's creation mask
// may cut: what comes out is the old mode all the same, whatever the mask, a mask that cuts
// nothing and one that cuts everything included.
TEST(FileReplacement, KeepsTheModeWhateverTheCreationMask) {
    const struct {
        mode_t mode;
        mode_t mask;
    } cases[] = {{0644, 022}, {0664, 022},  {0666, 0},   {0640, 077},
                 {0600, 022}, {0755, 0777}, {0444, 022}, {0604, 060}};
    bool left_to_root = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " under mask " << c.mask);
        // a plain user's write-protected file is refused, not replaced
        if ((c.mode & S_IWUSR) == 0 && geteuid() != 0) {
            left_to_root = true;
            continue;
        }
        ScratchDir dir;
        write_file(dir / "a.dic", "ancien\n");
        ASSERT_EQ(chmod((dir / "a.dic").c_str(), c.mode), 0);
        const mode_t before = umask(c.mask);
        const Outcome outcome =
            replace_alone(dir / "a.dic", [](FileReplacement& out) { out.write("nouveau\n"); });
        umask(before);
        ASSERT_TRUE(outcome.done());
        EXPECT_EQ(read_file(dir / "a.dic"), "nouveau\n");
        EXPECT_EQ(mode_of(dir / "a.dic"), c.mode);
    }
    if (left_to_root) {
        GTEST_SKIP() << "the write-protected file's case needs root: only root may replace it";
    }
}
#endif

#ifdef _WIN32
TEST(FileReplacement, KeepsTheAttributesOfTheFile) {
    ScratchDir dir;
    write_file(dir / "a.dic", "ancien\n");
    const DWORD hidden = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(SetFileAttributesA((dir / "a.dic").c_str(), hidden));
    ASSERT_TRUE(
        replace_alone(dir / "a.dic", [](FileReplacement& out) { out.write("nouveau\n"); }).done());
    EXPECT_EQ(read_file(dir / "a.dic"), "nouveau\n");
    EXPECT_EQ(GetFileAttributesA((dir / "a.dic").c_str()), hidden);
}
#endif

#ifdef _WIN32
// Until the old file's rules are given, the new file is open to nobody but us, whatever the
// directory would have it inherit; then it has exactly the old file's. (Wine keeps no list of a
// file's own, only the Unix mode it makes of one, and shows what that mode says.)
TEST(FileReplacement, TheNewFileIsOursAloneUntilItTakesTheOldRules) {
    ScratchDir dir;
    write_file(dir / "a.dic", "ancien\n");
    const std::optional<std::string> before = testing::security_text(dir / "a.dic");
    ASSERT_TRUE(before);
    ASSERT_NE(before->find(";;;WD)"), std::string::npos) << "no rule for everyone: " << *before;
    ASSERT_TRUE(replace_alone(dir / "a.dic", [](FileReplacement& out) {
                    const std::optional<std::string> pending =
                        testing::security_text(out.new_file_path());
                    ASSERT_TRUE(pending);
                    for (const char* others : {";;;WD)", ";;;BU)", ";;;AU)", ";;;BA)"}) {
                        EXPECT_EQ(pending->find(others), std::string::npos)
                            << others << " in " << *pending;
                    }
                    out.write("nouveau\n");
                }).done());
    EXPECT_EQ(testing::security_text(dir / "a.dic"), before);
}
#endif

TEST(FileReplacement, ReserveGivesRoomBeyondTheBufferSize) {
    ScratchDir dir;
    write_file(dir / "f", "");
    const std::size_t size = 5 * STREAM_BUFFER_SIZE;
    const Outcome outcome = replace_alone(
        dir / "f",
        [&](FileReplacement& out) {
            out.write("tete ");
            char* room = out.reserve(size);
            std::memset(room, 'r', size);
            out.advance(size);
        },
        STREAM_BUFFER_SIZE);
    ASSERT_TRUE(outcome.done());
    EXPECT_EQ(read_file(dir / "f"), "tete " + std::string(size, 'r'));
}

TEST(FileReplacement, DroppedBeforeItsPlaceIsTakenLeavesTheFileAndNoTemporary) {
    ScratchDir dir;
    write_file(dir / "a.dic", "ancien\n");
    {
        FileReplacement out;
        InputFile input;
        ASSERT_EQ(begin_at(out, input, dir / "a.dic"), ReplaceStatus::ok);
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
    ASSERT_TRUE(
        replace_alone(dir / "lien2", [](FileReplacement& out) { out.write("nouveau\n"); }).done());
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
    InputFile dangling;
    EXPECT_EQ(dangling.open(dir / "lien"), OpenStatus::cannot_open);
    EXPECT_EQ(out.begin(std::move(dangling)), ReplaceStatus::not_begun);
    names.push_back("lien");
#endif
    InputFile missing;
    EXPECT_EQ(missing.open(dir / "absent/a.dic"), OpenStatus::cannot_open);
    EXPECT_EQ(out.begin(std::move(missing)), ReplaceStatus::not_begun);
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
    InputFile input;
    // refused before anything is written: a protected file of 1 GiB is not copied for nothing
    EXPECT_EQ(begin_at(out, input, dir / "a.dic"), ReplaceStatus::not_writable);
    EXPECT_EQ(read_file(dir / "a.dic"), "ancien\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.dic"});
}

// The digest of a file read twice in other pieces must come out the same, and any change of a
// byte or of the length must show.
TEST(ContentDigest, SameBytesCutAnywhereGiveTheSameDigest) {
    std::string bytes;
    for (int i = 0; i < 1000; ++i) {
        bytes += static_cast<char>((i * 37) % 256);
    }
    ContentDigest whole;
    whole.add(bytes.data(), bytes.size());
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{13}, std::size_t{999}}) {
        ContentDigest cut;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            cut.add(bytes.data() + at, std::min(piece, bytes.size() - at));
        }
        EXPECT_TRUE(cut == whole) << piece;
    }
    for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{500}, std::size_t{999}}) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        ContentDigest other;
        other.add(changed.data(), changed.size());
        EXPECT_FALSE(other == whole) << at;
    }
    ContentDigest longer;
    longer.add(bytes.data(), bytes.size());
    longer.add("\0", 1);
    EXPECT_FALSE(longer == whole);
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

// Another user who may write the directory moves the file away and puts her own in its place
// while the new content is being written: her file stays as it is, and so does the one we read.
TEST(FileReplacement, ANameSwappedMeanwhileIsNotReplaced) {
    ScratchDir dir;
    write_file(dir / "a.dic", "ancien\n");
    const Outcome outcome = replace_alone(dir / "a.dic", [&](FileReplacement& out) {
        out.write("nouveau\n");
        std::filesystem::rename(dir / "a.dic", dir / "ailleurs");
        write_file(dir / "a.dic", "intrus\n");
    });
    EXPECT_EQ(outcome.status, ReplaceStatus::changed);  // seen once it is written, or at its place
    EXPECT_EQ(read_file(dir / "a.dic"), "intrus\n");
    EXPECT_EQ(read_file(dir / "ailleurs"), "ancien\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.dic", "ailleurs"}));
}

// The same with the temporary file: what is renamed is what we wrote, or nothing; a file put
// under its name is not ours to remove.
TEST(FileReplacement, ATemporaryFileSwappedMeanwhileIsNotRenamed) {
    ScratchDir dir;
    write_file(dir / "a.dic", "ancien\n");
    std::string temp;
    const Outcome outcome = replace_alone(dir / "a.dic", [&](FileReplacement& out) {
        out.write("nouveau\n");
        temp = out.new_file_path();
        if (!temp.empty()) {
            std::filesystem::rename(temp, dir / "deplace");
            write_file(temp, "intrus\n");
        }
    });
    if (!std::filesystem::exists(dir / "deplace")) {
        GTEST_SKIP() << "the new file has no name on " << dir.path() << ": nothing to swap";
    }
    EXPECT_EQ(outcome.status, ReplaceStatus::changed);
    EXPECT_EQ(read_file(dir / "a.dic"), "ancien\n");
    EXPECT_EQ(read_file(temp), "intrus\n");
}

TEST(FileReplacement, OnlyOneReplacementIsPendingAtATime) {
    ScratchDir dir;
    write_file(dir / "a.dic", "a\n");
    write_file(dir / "b.dic", "b\n");
    ASSERT_TRUE(replace_alone(dir / "a.dic", [&](FileReplacement& out) {
                    FileReplacement second;
                    InputFile b;
                    EXPECT_EQ(begin_at(second, b, dir / "b.dic"), ReplaceStatus::not_begun);
                    out.write("A\n");
                }).done());
    ASSERT_TRUE(
        replace_alone(dir / "b.dic", [](FileReplacement& out) { out.write("B\n"); }).done());
    EXPECT_EQ(read_file(dir / "a.dic"), "A\n");
    EXPECT_EQ(read_file(dir / "b.dic"), "B\n");
}

#ifndef _WIN32
std::size_t open_descriptors() {
    return list_dir("/proc/self/fd").size();
}

TEST(InputFile, OpeningAgainLeaksNoDescriptor) {
    ScratchDir dir;
    write_file(dir / "f", "x");
    const std::size_t before = open_descriptors();
    {
        InputFile input;
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(input.open(dir / "f"), OpenStatus::ok);
        }
        EXPECT_LE(open_descriptors(), before + 2);  // the file and its directory
    }
    EXPECT_EQ(open_descriptors(), before);
}

std::string attribute(const std::string& path, const char* name) {
    std::string value(4096, '\0');
    const ssize_t size = getxattr(path.c_str(), name, value.data(), value.size());
    return size < 0 ? std::string("<none>") : value.substr(0, static_cast<std::size_t>(size));
}

void replace_content(const std::string& path, const std::string& content) {
    ASSERT_TRUE(replace_alone(path, [&](FileReplacement& out) { out.write(content); }).done());
}

// Room is asked for ahead by the size of the old file; a new content much smaller must not keep it.
TEST(FileReplacement, KeepsNoRoomBeyondTheNewContent) {
    ScratchDir dir;
    const std::string path = dir / "a.dic";
    write_file(path, std::string(4 * 1024 * 1024, 'x'));
    replace_content(path, "court\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);
    EXPECT_LE(st.st_blocks * 512, 64 * 1024) << "blocks past the end were kept";
}

TEST(FileReplacement, KeepsExtendedAttributes) {
    ScratchDir dir;
    const std::string path = dir / "a.dic";
    write_file(path, "ancien\n");
    if (setxattr(path.c_str(), "user.voxa", "etiquette", 9, 0) != 0) {
        GTEST_SKIP() << "the file system of " << dir.path() << " has no user attributes";
    }
    // an index's note that the system's list of attributes says never to copy
    ASSERT_EQ(setxattr(path.c_str(), "user.Beagle.index", "vieux", 5, 0), 0);
    replace_content(path, "nouveau\n");
    EXPECT_EQ(read_file(path), "nouveau\n");
    EXPECT_EQ(attribute(path, "user.voxa"), "etiquette");
    EXPECT_EQ(attribute(path, "user.Beagle.index"), "<none>");
}

// group::---, user:nobody:rw-, mask::rw-: the group bits of the mode show the mask, and a copy
// without the list would give the whole group what only nobody had.
TEST(FileReplacement, KeepsTheAccessControlListAndNarrowsNothingElse) {
    ScratchDir dir;
    const std::string path = dir / "a.dic";
    write_file(path, "ancien\n");
    chmod(path.c_str(), 0640);
    if (std::system(("setfacl -m u:nobody:rw-,g::---,m::rw- '" + path + "' 2>/dev/null").c_str()) !=
        0) {
        GTEST_SKIP() << "no setfacl, or no access control lists on " << dir.path();
    }
    const std::string acl = attribute(path, "system.posix_acl_access");
    const mode_t mode = mode_of(path);
    ASSERT_NE(acl, "<none>");
    replace_content(path, "nouveau\n");
    EXPECT_EQ(attribute(path, "system.posix_acl_access"), acl);
    EXPECT_EQ(mode_of(path), mode);
    EXPECT_EQ(mode & 070, 060u) << "the mask, as the group bits";
}

// As root: who owns each link of a chain decides whether it is followed.
TEST(InputFile, FollowsALinkOnlyWhereItsOwnerCouldHaveChangedTheFile) {
    const std::optional<uid_t> other = testing::unprivileged_user();
    if (!other) {
        GTEST_SKIP() << "only root can give links to another user";
    }
    struct Step {
        const char* name;
        const char* target;
        uid_t owner;
    };
    struct Case {
        const char* label;
        uid_t file_owner;
        std::vector<Step> links;  // the first is opened
        OpenStatus expected;
    };
    const uid_t me = geteuid();
    const uid_t her = *other;
    const Case cases[] = {
        {"my own link", me, {{"l", "f", me}}, OpenStatus::ok},
        {"her link to her file", her, {{"l", "f", her}}, OpenStatus::ok},
        {"her link to my file", me, {{"l", "f", her}}, OpenStatus::untrusted_link},
        {"my link, then hers, to my file",
         me,
         {{"l", "m", me}, {"m", "f", her}},
         OpenStatus::untrusted_link},
        {"her link, then mine, to her file",
         her,
         {{"l", "m", her}, {"m", "f", me}},
         OpenStatus::ok},
        {"her link to a directory of mine",
         me,
         {{"l", "d/f", me}, {"d", "vrai", her}},
         OpenStatus::untrusted_link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        std::filesystem::create_directory(dir / "vrai");
        write_file(dir / "f", "contenu\n");
        write_file(dir / "vrai/f", "contenu\n");
        ASSERT_EQ(chown((dir / "f").c_str(), c.file_owner, 0), 0);
        ASSERT_EQ(chown((dir / "vrai/f").c_str(), c.file_owner, 0), 0);
        for (const Step& step : c.links) {
            ASSERT_EQ(symlink(step.target, (dir / step.name).c_str()), 0);
            ASSERT_EQ(lchown((dir / step.name).c_str(), step.owner, 0), 0);
        }
        InputFile input;
        EXPECT_EQ(input.open(dir / c.links[0].name), c.expected);
    }
}

// As root, whose new files are root's and of root's group: the old file's owner and group both
// come back, each whether or not the other already matches, and the mode with them.
TEST(FileReplacement, KeepsTheOwnerAndTheGroup) {
    const std::optional<uid_t> other = testing::unprivileged_user();
    if (!other) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const uid_t me = geteuid();
    const gid_t my_group = getegid();
    const struct {
        const char* label;
        uid_t owner;
        gid_t group;
    } cases[] = {{"my file, her group", me, static_cast<gid_t>(*other)},
                 {"her file, my group", *other, my_group},
                 {"her file, her group", *other, static_cast<gid_t>(*other)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const std::string path = dir / "a.dic";
        write_file(path, "ancien\n");
        ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        replace_content(path, "nouveau\n");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(read_file(path), "nouveau\n");
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// The descriptor this process holds of the new file being written in `dir`, named or not: of
// what it holds, only the old file leads there otherwise.
std::string new_file_descriptor(const std::string& dir, const std::string& old_file) {
    const std::string canonical_dir = std::filesystem::canonical(dir).string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.starts_with(canonical_dir) && target != std::filesystem::canonical(old_file)) {
            return entry.path().string();
        }
    }
    return "";
}

// A program with set-id bits: its new file is open to no one but its owner while it is written,
// whatever the old mode gave others, and gets that mode and those bits once in place.
TEST(FileReplacement, TheNewFileOfASetIdProgramIsTheOwnersAloneWhileWritten) {
    for (const mode_t mode : {04755, 02755, 06711}) {
        SCOPED_TRACE(::testing::Message() << std::oct << mode);
        ScratchDir dir;
        const std::string path = dir / "programme";
        write_file(path, "ancien\n");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        const Outcome outcome = replace_alone(path, [&](FileReplacement& out) {
            const std::string written = new_file_descriptor(dir.path(), path);
            ASSERT_NE(written, "");
            EXPECT_EQ(mode_of(written), 0600u);
            out.write("nouveau\n");
        });
        ASSERT_TRUE(outcome.done());
        EXPECT_EQ(read_file(path), "nouveau\n");
        EXPECT_EQ(mode_of(path), mode);
    }
}
#endif

#ifndef _WIN32
// SIGIO ends a process by default; before the run takes its first lease one can only be another
// program's, and it must not end a run that may have a named new file to remove. Run in a fresh
// process, where no lease was taken yet.
// A plain fork rather than a death test, which re-executes the test program: under qemu-user
// that re-execution crashes.
TEST(Interruptions, ASigioBeforeAnyLeaseIsIgnored) {
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        host::claim_writer();
        std::raise(SIGIO);
        host::release_writer();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)));
}
#endif

}  // namespace
}  // namespace voxa
