// Another user who may write the directory of the files that root rewrites: she swaps names for
// links while a run works, plants links to files she may not touch, and relies on her access
// control list. None of it may get her root's rights, a root-only file's content, or more access.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

namespace fs = std::filesystem;

const std::string kHerBytes =
    "\x7f"
    "ELF de l'intruse\r\n";
const std::string kSecret = "secret de root\r\n";

struct Owner {
    uid_t uid = 0;
    mode_t mode = 0;
};

Owner owner_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// A link that she made: owned by her.
void her_link(const std::string& target, const std::string& path, uid_t her) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), her, her), 0) << path;
}

void her_file(const std::string& path, const std::string& content, uid_t her) {
    write_file(path, content);
    ASSERT_EQ(chown(path.c_str(), her, her), 0);
    chmod(path.c_str(), 0644);
}

// Root's files beside the list: a set-uid program and a file only root may read.
struct RootFiles {
    std::string setuid_program;
    std::string secret;

    explicit RootFiles(const ScratchDir& scratch) {
        const std::string dir = scratch / "racine";
        fs::create_directory(dir);
        setuid_program = dir + "/programme";
        write_file(setuid_program, "#!/bin/sh\necho root\n");
        chmod(setuid_program.c_str(), 04755);
        secret = dir + "/secret";
        write_file(secret, kSecret);
        chmod(secret.c_str(), 0600);
    }

    void expect_untouched() const {
        EXPECT_EQ(read_file(setuid_program), "#!/bin/sh\necho root\n");
        EXPECT_EQ(owner_of(setuid_program).mode, 04755u);
        EXPECT_EQ(read_file(secret), kSecret);
        EXPECT_EQ(owner_of(secret).mode, 0600u);
    }
};

// Nothing in her directory that she could use: no set-id file of root's, nothing holding root's
// secret, nothing left half made.
void expect_nothing_for_her(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string path = entry.path().string();
        struct stat st = {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_FALSE(st.st_uid == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0) << path;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(path).find("secret de root"), std::string::npos) << path;
        }
        EXPECT_EQ(path.find(".tmp-"), std::string::npos) << path;
    }
}

class OtherUser : public ::testing::TestWithParam<Tool> {
  protected:
    void SetUp() override {
        take_another_user(her_, "attack on");
        if (IsSkipped()) {
            return;
        }
        dir_ = scratch_ / "partage";
        ASSERT_NO_FATAL_FAILURE(make_shared_directory(dir_, her_));
        if (GetParam() == Tool::unremark) {
            for (char letter = 'a'; letter <= 'z'; ++letter) {
                her_file(slot(letter), std::string(1, letter) + "mot\r\n", her_);
            }
        }
    }

    // The file that the run takes first.
    std::string slot(char letter = 'a') const {
        return GetParam() == Tool::unremark ? dir_ + "/" + letter + ".dic" : dir_ + "/a.txt";
    }

    ProgramRun run() const {
        if (GetParam() == Tool::unremark) {
            return dictionary_run(kUnremark, dir_);
        }
        return converter_run({slot()});
    }

    // What the tool says when it refuses the first file.
    std::string refusal(const ProgramResult& result) const {
        return GetParam() == Tool::unremark ? result.err : result.out;
    }

    ScratchDir scratch_;
    uid_t her_ = 0;
    std::string dir_;
};

// She swaps her file for a link to a set-uid program of root's once the run has begun: the new
// content must not land there, nor take that program's owner and mode.
TEST_P(OtherUser, SwappingTheFileForALinkDuringTheRunGetsHerNothing) {
    const RootFiles root(scratch_);
    const std::string big = kHerBytes + word_list_text(16 * kMiB, 3);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        her_file(slot(), big, her_);
        ChildProgram child(run());
        while (!child.ended() && !new_file_under_way(child.pid(), dir_)) {
            std::this_thread::yield();
        }
        const std::string parked = dir_ + "/parque";
        ASSERT_EQ(rename(slot().c_str(), parked.c_str()), 0);
        her_link(root.setuid_program, slot(), her_);
        const ProgramResult result = child.wait().result;
        root.expect_untouched();
        expect_nothing_for_her(dir_);
        EXPECT_EQ(read_file(parked), big) << "the file read stays as it was";
        if (result.exit_status != 0) {
            EXPECT_NE(refusal(result).find(" a change pendant le traitement, "), std::string::npos)
                << refusal(result);
        }
        fs::remove(slot());
        fs::remove(parked);
    }
}

// She keeps exchanging her file and a link to a root-only file, so that any two looks at the
// name may disagree: neither may her bytes land on root's file, nor root's file in her directory.
TEST_P(OtherUser, ExchangingTheFileAndALinkAllTheTimeGetsHerNothing) {
    const RootFiles root(scratch_);
    const std::string link = dir_ + "/lien";
    her_link(root.secret, link, her_);
    std::atomic<bool> stop = false;
    int refused = 0;
    const int runs = kSanitized ? 10 : 30;
    for (int i = 0; i < runs; ++i) {
        if (fs::is_symlink(slot())) {
            renameat2(AT_FDCWD, slot().c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        }
        her_file(slot(), kHerBytes + word_list_text(256 * kKiB, 5), her_);
        stop = false;
        std::thread swapper([&] {
            while (!stop) {
                renameat2(AT_FDCWD, slot().c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
            }
        });
        const ProgramResult result = run_program(run());
        stop = true;
        swapper.join();
        refused += result.exit_status != 0;
        root.expect_untouched();
        expect_nothing_for_her(dir_);
        if (HasFailure()) {
            break;
        }
    }
    RecordProperty("refused_runs", refused);
}

// A link that she plants to a file of root's is refused, whichever tool meets it.
TEST_P(OtherUser, HerLinkToRootsFileIsRefused) {
    const RootFiles root(scratch_);
    fs::remove(slot());
    her_link(root.secret, slot(), her_);
    const ProgramResult result = run_program(run());
    EXPECT_EQ(result.exit_status, 1);
    if (GetParam() == Tool::unremark) {
        EXPECT_EQ(result.err,
                  "Fichier " + slot() + " est un lien d'un autre utilisateur, il reste intact !\n");
        EXPECT_EQ(result.out.find("Nettoie la lettre a"), std::string::npos);
    } else {
        EXPECT_EQ(result.out, "Traitement de " + slot() + "...Fichier " + slot() +
                                  " est un lien d'un autre utilisateur, laisse intact !\n");
    }
    root.expect_untouched();
    EXPECT_TRUE(fs::is_symlink(slot()));
    expect_nothing_for_her(dir_);
}

// Which links a run of root's follows: those of root, and those of a user to her own files.
TEST_P(OtherUser, ALinkIsFollowedOnlyWhereItsOwnerCouldChangeTheFile) {
    struct LinkCase {
        const char* label;
        bool target_is_hers;
        std::vector<bool> hers;  // who made each link of the chain, the first named first
        bool followed;
    };
    const LinkCase cases[] = {
        {"root's link to root's file", false, {false}, true},
        {"root's link to her file", true, {false}, true},
        {"her link to her file", true, {true}, true},
        {"her link to root's file", false, {true}, false},
        {"root's link, then hers, to root's file", false, {false, true}, false},
        {"her link, then root's, to her file", true, {true, false}, true},
        {"her link, then root's, to root's file", false, {true, false}, false},
    };
    const std::string text = GetParam() == Tool::unremark ? "# note\r\nmot\r\n" : "\x82t\x82\r\n";
    const std::string after = GetParam() == Tool::unremark ? "mot\n" : "\xe9t\xe9\n";
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string target = scratch_ / "vrai";
        write_file(target, text);
        chmod(target.c_str(), 0644);
        ASSERT_EQ(chown(target.c_str(), c.target_is_hers ? her_ : 0, 0), 0);
        fs::remove(slot());
        std::string next = target;
        for (std::size_t i = c.hers.size(); i-- > 0;) {
            const std::string link = i == 0 ? slot() : dir_ + "/maillon" + std::to_string(i);
            ASSERT_EQ(symlink(next.c_str(), link.c_str()), 0);
            ASSERT_EQ(lchown(link.c_str(), c.hers[i] ? her_ : 0, 0), 0);
            next = link;
        }
        const ProgramResult result = run_program(run());
        EXPECT_EQ(result.exit_status, c.followed ? 0 : 1) << result.err << result.out;
        EXPECT_EQ(read_file(target), c.followed ? after : text);
        EXPECT_TRUE(fs::is_symlink(slot()));
        EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
        for (std::size_t i = 1; i < c.hers.size(); ++i) {
            fs::remove(dir_ + "/maillon" + std::to_string(i));
        }
        fs::remove(target);
    }
}

std::string access_list(const std::string& path) {
    std::string value(1024, '\0');
    const ssize_t size =
        getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
    return size < 0 ? std::string() : value.substr(0, static_cast<std::size_t>(size));
}

// Her access control list shuts the owning group out and lets one user in; the rewrite keeps it,
// and her own attributes with it.
TEST_P(OtherUser, AccessControlListAndAttributesAreKept) {
    const std::string path = slot();
    her_file(path, GetParam() == Tool::unremark ? "# note\r\nmot\r\n" : "\x82t\x82\r\n", her_);
    chmod(path.c_str(), 0640);
    const std::string command = "setfacl -m u:root:rw-,g::---,m::rw- '" + path + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "no setfacl, or no access control lists here";
    }
    ASSERT_EQ(setxattr(path.c_str(), "user.origine", "elle", 4, 0), 0);
    const std::string acl = access_list(path);
    const Owner before = owner_of(path);
    ASSERT_FALSE(acl.empty());
    const ProgramResult result = run_program(run());
    ASSERT_EQ(result.exit_status, 0) << result.err << result.out;
    EXPECT_NE(read_file(path).find('\n'), std::string::npos);
    EXPECT_EQ(access_list(path), acl);
    const Owner now = owner_of(path);
    EXPECT_EQ(now.uid, her_);
    EXPECT_EQ(now.mode, before.mode);
    EXPECT_EQ(now.mode & 070, 060u) << "the group bits are the list's mask, as before";
    std::string origin(16, '\0');
    const ssize_t size = getxattr(path.c_str(), "user.origine", origin.data(), origin.size());
    EXPECT_EQ(size, 4);
    EXPECT_EQ(origin.substr(0, 4), "elle");
}

INSTANTIATE_TEST_SUITE_P(Tools, OtherUser, ::testing::Values(Tool::unremark, Tool::dos2lat),
                         [](const auto& info) { return std::string(tool_name(info.param)); });

}  // namespace
}  // namespace voxa::testing
