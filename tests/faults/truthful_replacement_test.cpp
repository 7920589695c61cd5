// What a replacement keeps and when it says it is done, tried as another local user and as bad
// luck would: a default access list of her directory, a hard link of root's link, set-id bits and
// capabilities, a name to snatch while the new file is written, a swap at the very last moment,
// and another writer who truncates or appends while the run works.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// An access list as the kernel stores it: version 2, then (tag, rights, id) entries in order.
std::string acl_value(uid_t user, unsigned user_rights) {
    std::string value;
    put_le(value, 2, 4);
    const std::uint32_t none = 0xffffffffu;
    const struct {
        std::uint16_t tag;
        std::uint16_t rights;
        std::uint32_t id;
    } entries[] = {{0x01, 7, none},
                   {0x02, static_cast<std::uint16_t>(user_rights), user},
                   {0x04, 5, none},
                   {0x10, 7, none},
                   {0x20, 5, none}};
    for (const auto& e : entries) {
        put_le(value, e.tag, 2);
        put_le(value, e.rights, 2);
        put_le(value, e.id, 4);
    }
    return value;
}

// Whether `user` may open the file for reading, asked of the kernel by a process of hers.
bool may_read_as(uid_t user, const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) {
            _exit(2);
        }
        _exit(open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One run over files in three directories, only the middle one with a default list: each new
// file is looked at as its own directory has it, and none comes out with a list the old file
// lacked, nor loses its mode.
TEST(DefaultAccessList, IsLookedAtInEachDirectoryOfARun) {
    ScratchDir scratch;
    for (const char* dir : {"avant", "heritage", "apres"}) {
        fs::create_directory(scratch / dir);
    }
    RunFiles files = text_files(scratch.path(), {{"avant/un.txt", "\x82t\x82 un\r\n"},
                                                 {"heritage/deux.txt", "\x85 deux\r\n"},
                                                 {"apres/trois.txt", "\x88tre trois\r\n"}});
    // the files are there before the list: none has one of its own
    const std::string value = acl_value(65534, 7);
    if (setxattr((scratch / "heritage").c_str(), kDefaultAcl, value.data(), value.size(), 0) != 0) {
        GTEST_SKIP() << "no access control lists on " << scratch.path();
    }
    for (const std::string& path : files.paths) {
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        ASSERT_FALSE(attribute(path, kAccessAcl)) << path;
    }
    const ProgramResult result = run_program(files.run);
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    for (std::size_t i = 0; i < files.paths.size(); ++i) {
        SCOPED_TRACE(files.paths[i]);
        EXPECT_EQ(read_file(files.paths[i]), converted(files.before[i], Direction::dos2lat));
        EXPECT_EQ(attribute(files.paths[i], kAccessAcl), std::nullopt);
        EXPECT_EQ(mode_of(files.paths[i]), 0640u);
    }
}

// One converter run over two directories, back and forth: each directory is read once, and
// what a killed run left beside each file is named after that file's line, in the run's order.
TEST(Leftovers, AreNamedBesideEachFileOfARunOverSeveralDirectories) {
    ScratchDir scratch;
    for (const char* dir : {"un", "deux"}) {
        fs::create_directory(scratch / dir);
    }
    const RunFiles files = text_files(
        scratch.path(),
        {{"un/c.txt", "\x82 c\r\n"}, {"deux/b.txt", "\x82 b\r\n"}, {"un/a.txt", "\x82 a\r\n"}});
    std::string expected;
    for (const char* name : {"un/c.txt", "deux/b.txt", "un/a.txt"}) {
        const std::string leftover = std::string(name) + ".tmp-Vieux9";
        write_file(scratch / leftover, "reste\n");
        const struct timespec when[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (scratch / leftover).c_str(), when, 0), 0);
        expected += "Traitement de " + std::string(name) + "...termine.\nFichier " + leftover +
                    " laisse par une execution interrompue, a examiner.\n";
    }
    const ProgramResult result = run_program(files.run);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
}

// Root's run in `partage`, a directory that another user owns and may change things in.
template <typename Param>
class InHerDirectory : public ::testing::TestWithParam<Param> {
  protected:
    void SetUp() override {
        take_another_user(her_, "moves against");
        if (this->IsSkipped()) {
            return;
        }
        // her runs and moves are made as her: she must reach her directory
        chmod(scratch_.path().c_str(), 0755);
        dir_ = scratch_ / "partage";
        ASSERT_NO_FATAL_FAILURE(make_shared_directory(dir_, her_));
    }

    // After SetUp: whether the test goes on
    bool ready() const { return !this->IsSkipped() && !this->HasFatalFailure(); }

    ScratchDir scratch_;
    uid_t her_ = 0;
    std::string dir_;
};

class TruthfulReplacement : public InHerDirectory<Tool> {
  protected:
    void SetUp() override {
        InHerDirectory::SetUp();
        if (ready()) {
            fill(dir_);
        }
    }

    bool dictionary() const { return GetParam() == Tool::unremark; }

    // The letter files, or one text file, in `dir`, root's.
    void fill(const std::string& dir) const {
        if (dictionary()) {
            for (char letter = 'a'; letter <= 'z'; ++letter) {
                write_file(dir + "/" + letter + ".dic", std::string(1, letter) + "mot\r\n");
            }
        } else {
            write_file(dir + "/a.txt", "\x82t\x82\r\n");
        }
    }

    // The file that a run on `dir` takes first.
    std::string first(const std::string& dir) const {
        return dir + (dictionary() ? "/a.dic" : "/a.txt");
    }
    std::string slot() const { return first(dir_); }

    std::string text() const { return dictionary() ? "# note\r\nmot\r\n" : "\x82t\x82\r\n"; }
    std::string rewritten(const std::string& before) const {
        return dictionary() ? dictionary_output(before, LineRule::drop_comments_and_empty)
                            : converted(before, Direction::dos2lat);
    }

    ProgramRun run_on(const std::string& dir, std::optional<uid_t> user = std::nullopt) const {
        ProgramRun run;
        if (dictionary()) {
            run = dictionary_run(program_for(kUnremark, scratch_.path(), user), dir);
        } else {
            run = converter_run({first(dir)}, "", program_for(kDos2lat, scratch_.path(), user));
        }
        run.as_user = user;
        return run;
    }
    ProgramRun run() const { return run_on(dir_); }

    // What the tool says when it refuses its first file, on the stream it says it on.
    std::string refusal(const ProgramResult& result) const {
        return dictionary() ? result.err : result.out;
    }
    std::string changed_message(const std::string& path) const {
        return dictionary()
                   ? "Fichier " + path + " a change pendant le traitement, il reste intact !\n"
                   : "Traitement de " + path + "...Fichier " + path +
                         " a change pendant le traitement, laisse intact !\n";
    }
    std::string untrusted_link_message(const std::string& path) const {
        return dictionary()
                   ? "Fichier " + path + " est un lien d'un autre utilisateur, il reste intact !\n"
                   : "Traitement de " + path + "...Fichier " + path +
                         " est un lien d'un autre utilisateur, laisse intact !\n";
    }
};

// Her directory's default list would give her rights on every new file in it: root's file, which
// had no list, must come out with none, and she must still not read it.
TEST_P(TruthfulReplacement, HerDefaultAccessListWidensNothing) {
    const std::string value = acl_value(her_, 7);
    if (setxattr(dir_.c_str(), kDefaultAcl, value.data(), value.size(), 0) != 0) {
        GTEST_SKIP() << "no access control lists on " << dir_;
    }
    const std::string path = slot();
    write_file(path, text());
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    chmod(path.c_str(), 0640);
    ASSERT_FALSE(attribute(path, kAccessAcl));
    ASSERT_FALSE(may_read_as(her_, path));

    const ProgramResult result = run_program(run());
    ASSERT_EQ(result.exit_status, 0) << result.err << result.out;
    EXPECT_EQ(read_file(path), rewritten(text()));
    EXPECT_FALSE(attribute(path, kAccessAcl)) << "the new file kept the directory's default list";
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_FALSE(may_read_as(her_, path));
}

// The look at the list the new file inherited, or its removal, fails as on a failing disk: the
// file is not replaced, rather than put in place with her rights.
TEST_P(TruthfulReplacement, ANewFilesListThatCannotBeSeenToGoStopsTheReplacement) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    const std::string value = acl_value(her_, 7);
    if (setxattr(dir_.c_str(), kDefaultAcl, value.data(), value.size(), 0) != 0) {
        GTEST_SKIP() << "no access control lists on " << dir_;
    }
    const std::string path = slot();
    for (const char* call : {"fgetxattr", "fremovexattr"}) {
        SCOPED_TRACE(call);
        write_file(path, text());
        ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
        chmod(path.c_str(), 0640);
        ASSERT_EQ(removexattr(path.c_str(), kAccessAcl), 0);
        const ProgramResult result = run_program(failing_with_eio(run(), call));
        EXPECT_EQ(result.exit_status, 1) << result.err << result.out;
        EXPECT_TRUE(refusal(result).ends_with(
            (dictionary() ? "Impossible de remplacer fichier " + path + ", il reste intact !"
                          : "Impossible de remplacer le Fichier " + path + ", laisse intact !") +
            " (erreur d'entree-sortie)\n"))
            << refusal(result);
        EXPECT_EQ(read_file(path), text());
        EXPECT_FALSE(attribute(path, kAccessAcl));
        EXPECT_FALSE(may_read_as(her_, path));
        EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
    }
}

// A run killed in its commit leaves "<name>.tmp-XXXXXX", which may hold the only copy of the new
// content: the next run names it once, in a line of its own, and leaves it. Only a regular file
// of ours (or of the file's owner), older than the run and named for a file it takes, is one.
TEST_P(TruthfulReplacement, ALeftoverOfAKilledRunIsNamedOnceAndKept) {
    const std::string path = slot();
    write_file(path, text());
    const std::string leftover = path + ".tmp-AbC123";
    const auto make = [](const std::string& name, std::int64_t age_seconds, uid_t owner) {
        write_file(name, "reste\n");
        ASSERT_EQ(chown(name.c_str(), owner, owner), 0);
        const auto then = static_cast<time_t>(time(nullptr) - age_seconds);
        const struct timespec when[2] = {{then, 0}, {then, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), when, 0), 0);
    };
    make(leftover, 3600, 0);
    make(path + ".tmp-Jeune1", -3600, 0);  // made after the run began: another run's
    make(path + ".tmp-Sienne", 3600, her_);
    make(path + ".tmp-AbC12", 3600, 0);
    make(dir_ + "/zz.dic.tmp-AbC123", 3600, 0);
    fs::create_symlink(path, path + ".tmp-Lien00");
    std::vector<std::string> before;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        before.push_back(entry.path().filename());
    }
    std::sort(before.begin(), before.end());

    const std::string named_line =
        "Fichier " + leftover + " laisse par une execution interrompue, a examiner.\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        write_file(path, text());
        ProgramRun run_twice = run();
        if (!dictionary()) {
            run_twice.args.push_back(path);  // the same file again: named once all the same
        }
        const ProgramResult result = run_program(run_twice);
        EXPECT_EQ(result.exit_status, 0) << result.err << result.out;
        if (dictionary()) {
            EXPECT_EQ(result.err, named_line);
        } else {
            EXPECT_EQ(result.out, "Traitement de " + path + "...termine.\n" + named_line +
                                      "Traitement de " + path + "...Fichier " + path +
                                      " deja converti, laisse tel quel.\n");
        }
        EXPECT_EQ(read_file(path), rewritten(text()));
        std::vector<std::string> after;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            after.push_back(entry.path().filename());
        }
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << "a leftover was removed, or one of ours stayed";
        EXPECT_EQ(read_file(leftover), "reste\n");
    }
}

// What she, or bad luck, changes while root's run is stopped just before it makes its
// `stop_at`-th new file: 1 is in the middle of the first file, opened but its new file not yet
// made; 2 is between the first file and the second.
enum class MidRunChange {
    her_default_list,      // she gives her directory a default list that names her
    her_set_gid,           // she makes her directory set-gid: new files get her group
    a_list_on_the_second,  // the second file of the run, not yet opened, gets a list of its own
    a_mode_on_the_second   // or another mode, readable by everyone
};

struct MidRunCase {
    const char* name;
    MidRunChange change;
    int stop_at;
};

void PrintTo(const MidRunCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs `act` in a process of `user`'s; whether it did all it had to.
template <class Act>
bool as_user(uid_t user, Act act) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) {
            _exit(2);
        }
        _exit(act() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Root's files in her directory, a run of root's on them, and what she or bad luck changes
// while that run is stopped.
class MidRunRights : public InHerDirectory<std::tuple<Tool, MidRunCase>> {
  protected:
    void SetUp() override {
        if (!can_stop_before_rename()) {
            GTEST_SKIP() << kCannotStop;
        }
        InHerDirectory::SetUp();
        if (!ready()) {
            return;
        }
        if (dictionary()) {
            for (char letter = 'a'; letter <= 'z'; ++letter) {
                paths_.push_back(dir_ + "/" + letter + ".dic");
                write_file(paths_.back(), "# note\r\n" + std::string(1, letter) + "mot\r\n");
            }
        } else {
            // taken from the last back: c.txt, then b.txt, then a.txt
            for (const char* name : {"c.txt", "b.txt", "a.txt"}) {
                paths_.push_back(dir_ + "/" + name);
                write_file(paths_.back(), std::string("\x82t\x82 ") + name + "\r\n");
            }
        }
        for (const std::string& path : paths_) {
            ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(path.c_str(), 0640), 0);
            before_.push_back(read_file(path));
        }
    }

    bool dictionary() const { return std::get<0>(GetParam()) == Tool::unremark; }
    const MidRunCase& change() const { return std::get<1>(GetParam()); }

    ProgramRun run() const {
        if (dictionary()) {
            return dictionary_run(program_for(kUnremark, scratch_.path(), std::nullopt), dir_);
        }
        return converter_run({paths_[2], paths_[1], paths_[0]}, "",
                             program_for(kDos2lat, scratch_.path(), std::nullopt));
    }
    std::string rewritten(const std::string& before) const {
        return dictionary() ? dictionary_output(before, LineRule::drop_comments_and_empty)
                            : converted(before, Direction::dos2lat);
    }

    std::vector<std::string> paths_;  // in the order the run takes them
    std::vector<std::string> before_;
};

// Each new file has exactly the rights of the old one it replaces, whatever was given to the
// directory or to a file while the run went on: nothing she could not read before becomes
// readable by her.
TEST_P(MidRunRights, NoNewFileIsWiderThanItsOldOne) {
    const std::string list_for_her = acl_value(her_, 7);
    if (setxattr(dir_.c_str(), kDefaultAcl, list_for_her.data(), list_for_her.size(), 0) != 0) {
        GTEST_SKIP() << "no access control lists on " << dir_;
    }
    ASSERT_EQ(removexattr(dir_.c_str(), kDefaultAcl), 0);
    for (const std::string& path : paths_) {
        ASSERT_FALSE(may_read_as(her_, path)) << path;
    }
    // the list the second file gets in the middle of the run: her entry, read only
    const std::string second_list = acl_value(her_, 4);

    ChildProgram child(stopping_before_new_file(run(), change().stop_at));
    wait_until_stopped(child.pid());
    switch (change().change) {
        case MidRunChange::her_default_list:
            ASSERT_TRUE(as_user(her_, [&] {
                return setxattr(dir_.c_str(), kDefaultAcl, list_for_her.data(), list_for_her.size(),
                                0) == 0;
            }));
            break;
        case MidRunChange::her_set_gid:
            ASSERT_TRUE(as_user(her_, [&] { return chmod(dir_.c_str(), 02755) == 0; }));
            break;
        case MidRunChange::a_list_on_the_second:
            ASSERT_EQ(
                setxattr(paths_[1].c_str(), kAccessAcl, second_list.data(), second_list.size(), 0),
                0);
            break;
        case MidRunChange::a_mode_on_the_second:
            ASSERT_EQ(chmod(paths_[1].c_str(), 0604), 0);
            break;
    }
    // what the second file has now is what its new file must have
    const bool second_changed = change().change == MidRunChange::a_list_on_the_second ||
                                change().change == MidRunChange::a_mode_on_the_second;
    const std::optional<std::string> second_acl = attribute(paths_[1], kAccessAcl);
    const mode_t second_mode = mode_of(paths_[1]);
    const bool second_readable = may_read_as(her_, paths_[1]);
    child.send(SIGCONT);
    const ProgramResult result = child.wait().result;
    ASSERT_EQ(result.exit_status, 0) << result.err << result.out;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        SCOPED_TRACE(paths_[i]);
        EXPECT_EQ(read_file(paths_[i]), rewritten(before_[i]));
        struct stat st;
        ASSERT_EQ(stat(paths_[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        if (i == 1 && second_changed) {
            EXPECT_EQ(attribute(paths_[i], kAccessAcl), second_acl);
            EXPECT_EQ(mode_of(paths_[i]), second_mode);
            EXPECT_EQ(may_read_as(her_, paths_[i]), second_readable);
            continue;
        }
        EXPECT_EQ(attribute(paths_[i], kAccessAcl), std::nullopt)
            << "the new file kept the list its directory gave it";
        EXPECT_EQ(mode_of(paths_[i]), 0640u);
        EXPECT_FALSE(may_read_as(her_, paths_[i]));
    }
    EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
}

const MidRunCase kMidRunCases[] = {
    {"HerDefaultListBetweenTwoFiles", MidRunChange::her_default_list, 2},
    {"HerDefaultListInTheFirstFile", MidRunChange::her_default_list, 1},
    {"HerSetGidBetweenTwoFiles", MidRunChange::her_set_gid, 2},
    {"AListOnTheSecondFileBeforeItIsOpened", MidRunChange::a_list_on_the_second, 1},
    {"AModeOnTheSecondFileBeforeItIsOpened", MidRunChange::a_mode_on_the_second, 1},
};

INSTANTIATE_TEST_SUITE_P(Changes, MidRunRights, each_tool_with(::testing::ValuesIn(kMidRunCases)),
                         [](const auto& info) {
                             return std::string(tool_name(std::get<0>(info.param))) +
                                    std::get<1>(info.param).name;
                         });

// Root's link, hard-linked into her directory (as she can where fs.protected_hardlinks is 0),
// is root's by owner but hers by place: neither as the file named nor as a directory of the
// path may it lead root to root's own files.
TEST_P(TruthfulReplacement, AHardLinkOfRootsLinkIsRefused) {
    const std::string roots = scratch_ / "racine";
    fs::create_directory(roots);
    fill(roots);
    const std::string before = read_file(first(roots));
    const std::string roots_link = scratch_ / "lien-de-root";
    const std::string roots_dir_link = scratch_ / "rep-de-root";
    fs::create_symlink(first(roots), roots_link);
    fs::create_symlink(roots, roots_dir_link);

    fs::remove(slot());
    ASSERT_EQ(link(roots_link.c_str(), slot().c_str()), 0);
    ProgramResult result = run_program(run());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(refusal(result), untrusted_link_message(slot()));

    const std::string via = dir_ + "/lexique";
    ASSERT_EQ(link(roots_dir_link.c_str(), via.c_str()), 0);
    result = run_program(run_on(via));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(refusal(result), untrusted_link_message(first(via)));

    EXPECT_EQ(read_file(first(roots)), before) << "root's file was rewritten";
    EXPECT_EQ(temp_files(roots), std::vector<std::string>{});
}

// A set-uid file with a capability, root's; and her own set-uid and set-gid file, rewritten by
// her own run: each keeps what it had.
TEST_P(TruthfulReplacement, SetIdBitsAndCapabilitiesAreKept) {
    const std::string roots = scratch_ / "racine";
    fs::create_directory(roots);
    fill(roots);
    const std::string path = first(roots);
    write_file(path, text());
    chmod(path.c_str(), 04755);
    const std::string capability = net_raw_capability();
    if (setxattr(path.c_str(), kCapability, capability.data(), capability.size(), 0) != 0) {
        GTEST_SKIP() << "no file capabilities on " << roots;
    }
    ProgramResult result = run_program(run_on(roots));
    ASSERT_EQ(result.exit_status, 0) << result.err << result.out;
    EXPECT_EQ(read_file(path), rewritten(text()));
    EXPECT_EQ(mode_of(path), 04755u);
    EXPECT_EQ(attribute(path, kCapability), capability);

    for (char letter = 'a'; letter <= 'z' && dictionary(); ++letter) {
        ASSERT_EQ(chown((dir_ + "/" + letter + ".dic").c_str(), her_, her_), 0);
    }
    const std::string hers = slot();
    write_file(hers, text());
    ASSERT_EQ(chown(hers.c_str(), her_, her_), 0);
    chmod(hers.c_str(), 06755);
    result = run_program(run_on(dir_, her_));
    ASSERT_EQ(result.exit_status, 0) << result.err << result.out;
    EXPECT_EQ(read_file(hers), rewritten(text()));
    EXPECT_EQ(mode_of(hers), 06755u);

    // root's set-uid file that she may write: rewritten by her it would become a set-uid file
    // of hers, acting with her rights for whoever runs it
    write_file(hers, text());
    ASSERT_EQ(chown(hers.c_str(), 0, 0), 0);
    chmod(hers.c_str(), 04757);
    result = run_program(run_on(dir_, her_));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(refusal(result),
              dictionary() ? "Impossible de remplacer fichier " + hers + ", il reste intact !\n"
                           : "Traitement de " + hers + "...Impossible de remplacer le Fichier " +
                                 hers + ", laisse intact !\n");
    EXPECT_EQ(read_file(hers), text());
    EXPECT_EQ(mode_of(hers), 04757u);
    EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
}

// The new file gets a name only once it is whole: no write ever reaches a named temporary file
// that someone else could move away meanwhile.
TEST_P(TruthfulReplacement, NoNameOfOursExistsWhileTheNewFileIsWritten) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    const std::string probe = dir_ + "/.sonde";
    const int unnamed = open(dir_.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (unnamed < 0) {
        GTEST_SKIP() << "the file system of " << dir_ << " makes no file without a name";
    }
    close(unnamed);
    write_file(slot(), word_list_text(8 * kMiB, 21));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0);

    ChildProgram child(stopping_before_rename(run()));
    wait_until_stopped(child.pid());
    std::vector<std::string> seen;  // "+name" for a new name, "~name" for a write
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(at);
            if (event->len > 0) {
                seen.push_back((event->mask & IN_MODIFY ? "~" : "+") + std::string(event->name));
            }
            at += sizeof *event + event->len;
        }
    }
    close(watch);
    child.send(SIGCONT);
    const ProgramResult result = child.wait().result;
    EXPECT_EQ(result.exit_status, 0) << result.err << result.out;
    for (const std::string& event : seen) {
        EXPECT_FALSE(event[0] == '~' && event.find(".tmp-") != std::string::npos)
            << "written under a name: " << event;
    }
}

// She swaps her decoy in just before the new file takes the name: the decoy stays where it is,
// the file read is kept, and the run says so.
TEST_P(TruthfulReplacement, ASwapAtTheLastMomentIsNoticed) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    write_file(slot(), text());
    ChildProgram child(stopping_before_rename(run()));
    wait_until_stopped(child.pid());
    const std::string parked = dir_ + "/parque";
    ASSERT_EQ(rename(slot().c_str(), parked.c_str()), 0);
    write_file(slot(), "leurre\n");
    child.send(SIGCONT);
    const ProgramResult result = child.wait().result;
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(refusal(result).ends_with(changed_message(slot()))) << refusal(result);
    EXPECT_EQ(read_file(slot()), "leurre\n");
    EXPECT_EQ(read_file(parked), text());
    EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
}

// Another program truncates the file while it is read, or appends to it once it was read: its
// change stands, and the run says that the file changed.
TEST_P(TruthfulReplacement, AnotherWritersChangeIsNotUndone) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    const std::string big = word_list_text(32 * kMiB, 22);
    write_file(slot(), big);
    {
        ChildProgram child(stopping_before_rename(run()));
        while (!child.ended() && !new_file_under_way(child.pid(), dir_)) {
        }
        ASSERT_EQ(truncate(slot().c_str(), 1 * kMiB), 0);
        // seen at the end of the read, or at the latest once the names are swapped
        siginfo_t info = {};
        ASSERT_EQ(
            waitid(P_PID, static_cast<id_t>(child.pid()), &info, WSTOPPED | WEXITED | WNOWAIT), 0);
        if (info.si_code == CLD_STOPPED) {
            child.send(SIGCONT);
        }
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(refusal(result).ends_with(changed_message(slot()))) << refusal(result);
        EXPECT_EQ(read_file(slot()), big.substr(0, 1 * kMiB));
    }
    write_file(slot(), text());
    {
        ChildProgram child(stopping_before_rename(run()));
        wait_until_stopped(child.pid());
        const int fd = open(slot().c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "ajout\r\n", 7), 7);
        close(fd);
        child.send(SIGCONT);
        const ProgramResult result = child.wait().result;
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(refusal(result).ends_with(changed_message(slot()))) << refusal(result);
        EXPECT_EQ(read_file(slot()), text() + "ajout\r\n");
    }
    EXPECT_EQ(temp_files(dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Tools, TruthfulReplacement,
                         ::testing::Values(Tool::unremark, Tool::dos2lat),
                         [](const auto& info) { return std::string(tool_name(info.param)); });

}  // namespace
}  // namespace voxa::testing
