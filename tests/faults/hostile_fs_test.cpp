// A hostile file system around the file to rewrite: links of every kind, rights that forbid,
// files of other users, things that are not files, and names and paths that break naive code.
// The programs run as an ordinary user, whom rights bind: as root, a copy run as nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "case_label.h"
#include "child_process.h"
#include "fault_support.h"

namespace voxa::testing {
namespace {

using testing::PrintTo;

namespace fs = std::filesystem;

// What a run does with the hostile file, with the message each program gives for it.
enum class Outcome {
    rewritten,
    not_writable,  // the user may not write the file
    no_temp,       // nothing can be created beside the file
    not_replaced,  // the rename over the file is refused
    cannot_open,   // nothing readable is there
    dangling,      // a symbolic link to nothing
    not_regular,   // a directory, a FIFO, a device
};

// Old and new content of the hostile file for each program.
const std::string kLetterBefore = "# note\r\nkmot\r\n";
const std::string kLetterAfter = "kmot\n";
const std::string kTextBefore = "\x82t\x82\r\n";
const std::string kTextAfter = "\xe9t\xe9\n";

// Where a case builds its obstacle: the file of the run at the slot, and what it holds.
struct Place {
    std::string root;  // the scratch directory, writable by the user
    std::string slot;  // the letter file k.dic, or the file named second of three
    std::string content;
    std::optional<uid_t> user;

    std::string at(const std::string& name) const { return root + "/" + name; }
    // A directory the user may write to.
    std::string open_dir(const std::string& name) const {
        fs::create_directories(at(name));
        chmod(at(name).c_str(), 0777);
        return at(name);
    }
    std::string file(const std::string& path, mode_t mode) const {
        write_file(path, content);
        chmod(path.c_str(), mode);
        return path;
    }
    void link(const std::string& target, const std::string& path) const {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }
};

struct HostileCase {
    const char* label;
    bool needs_root;  // to give a file to another user, or to make a device
    Outcome outcome;
    // Makes the obstacle at the slot; returns the regular file that holds the content, if any.
    std::function<std::string(const Place&)> make;
    // What must still hold afterwards, beyond the content of that file.
    std::function<void(const Place&)> check = [](const Place&) {};
};

struct FileKind {
    mode_t type = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    std::string link_target;
};

FileKind kind_of(const std::string& path) {
    FileKind kind;
    struct stat st = {};
    if (lstat(path.c_str(), &st) == 0) {
        kind.type = st.st_mode & S_IFMT;
        kind.mode = st.st_mode & 07777;
        kind.owner = st.st_uid;
    }
    if (S_ISLNK(st.st_mode)) {
        kind.link_target = fs::read_symlink(path).string();
    }
    return kind;
}

const HostileCase kHostileCases[] = {
    {"ChainOfRelativeLinks", false, Outcome::rewritten,
     [](const Place& p) {
         p.open_dir("chaine/sous");
         p.open_dir("vrai");
         p.link("../chaine/l1", p.slot);
         p.link("sous/l2", p.at("chaine/l1"));
         p.link("../../vrai/fichier", p.at("chaine/sous/l2"));
         return p.file(p.at("vrai/fichier"), 0646);
     },
     [](const Place& p) {
         EXPECT_EQ(fs::read_symlink(p.slot), "../chaine/l1");
         EXPECT_EQ(fs::read_symlink(p.at("chaine/l1")), "sous/l2");
         EXPECT_EQ(fs::read_symlink(p.at("chaine/sous/l2")), "../../vrai/fichier");
         EXPECT_EQ(kind_of(p.at("vrai/fichier")).mode, 0646u);
     }},
    {"LinkIntoAReadOnlyDirectory", false, Outcome::no_temp,
     [](const Place& p) {
         const std::string dir = p.open_dir("fige");
         const std::string target = p.file(dir + "/fichier", 0666);
         chmod(dir.c_str(), 0555);
         p.link("../fige/fichier", p.slot);
         return target;
     }},
    {"WriteProtectedFileBehindALink", false, Outcome::not_writable,
     [](const Place& p) {
         p.link("../ailleurs/fichier", p.slot);
         return p.file(p.open_dir("ailleurs") + "/fichier", 0444);
     },
     [](const Place& p) { EXPECT_EQ(kind_of(p.at("ailleurs/fichier")).mode, 0444u); }},
    {"FileOfAnotherUser", true, Outcome::not_writable,
     [](const Place& p) {
         p.file(p.slot, 0644);
         EXPECT_EQ(chown(p.slot.c_str(), 0, 0), 0);
         return p.slot;
     },
     [](const Place& p) {
         EXPECT_EQ(kind_of(p.slot).owner, 0u);
         EXPECT_EQ(kind_of(p.slot).mode, 0644u);
     }},
    // the content is anybody's to change; only the owner cannot be kept by an ordinary user
    {"FileOfAnotherUserWritableByAll", true, Outcome::rewritten,
     [](const Place& p) {
         p.file(p.slot, 0666);
         EXPECT_EQ(chown(p.slot.c_str(), 0, 0), 0);
         return p.slot;
     },
     [](const Place& p) { EXPECT_EQ(kind_of(p.slot).mode, 0666u); }},
    // her group did not have the group's rights: it gets no more than everyone had
    {"FileOfAnotherUserWithWiderGroupBits", true, Outcome::rewritten,
     [](const Place& p) {
         p.file(p.slot, 0676);
         EXPECT_EQ(chown(p.slot.c_str(), 0, 0), 0);
         return p.slot;
     },
     [](const Place& p) { EXPECT_EQ(kind_of(p.slot).mode, 0666u); }},
    // like /tmp: only a file's owner may rename over it
    {"FileOfAnotherUserInAStickyDirectory", true, Outcome::not_replaced,
     [](const Place& p) {
         const std::string dir = p.open_dir("commun");
         chmod(dir.c_str(), 01777);
         p.file(dir + "/fichier", 0666);
         EXPECT_EQ(chown((dir + "/fichier").c_str(), 0, 0), 0);
         p.link("../commun/fichier", p.slot);
         return dir + "/fichier";
     },
     [](const Place& p) { EXPECT_EQ(kind_of(p.at("commun/fichier")).owner, 0u); }},
    {"UnreadableFile", false, Outcome::cannot_open,
     [](const Place& p) {
         p.file(p.slot, 0222);
         if (p.user) {
             EXPECT_EQ(chown(p.slot.c_str(), *p.user, *p.user), 0);
         }
         return std::string();  // unreadable to the test as well, unless it is root
     },
     [](const Place& p) {
         EXPECT_EQ(kind_of(p.slot).mode, 0222u);
         chmod(p.slot.c_str(), 0644);
         EXPECT_EQ(read_file(p.slot), p.content);
     }},
    {"DanglingLink", false, Outcome::dangling,
     [](const Place& p) {
         p.link("absent", p.slot);
         return std::string();
     },
     [](const Place& p) {
         EXPECT_FALSE(file_exists(fs::path(p.slot).parent_path() / "absent"))
             << "nothing is created through the link";
     }},
    {"LinkToItself", false, Outcome::cannot_open,
     [](const Place& p) {
         p.link(fs::path(p.slot).filename(), p.slot);
         return std::string();
     }},
    {"LinkToADirectory", false, Outcome::not_regular,
     [](const Place& p) {
         p.open_dir("rep");
         p.link("../rep", p.slot);
         return std::string();
     },
     [](const Place& p) { EXPECT_EQ(list_dir(p.at("rep")), std::vector<std::string>{}); }},
    // opening a FIFO for reading waits for a writer, unless told not to
    {"LinkToAFifo", false, Outcome::not_regular,
     [](const Place& p) {
         EXPECT_EQ(mkfifo(p.at("tube").c_str(), 0666), 0);
         p.link("../tube", p.slot);
         return std::string();
     },
     [](const Place& p) { EXPECT_EQ(kind_of(p.at("tube")).type, static_cast<mode_t>(S_IFIFO)); }},
    {"DeviceNode", true, Outcome::not_regular,
     [](const Place& p) {
         EXPECT_EQ(mknod(p.slot.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // like /dev/null
         return std::string();
     },
     [](const Place& p) { EXPECT_EQ(kind_of(p.slot).type, static_cast<mode_t>(S_IFCHR)); }},
};

// Where the message alone would mislead, the cause that follows it.
std::string cause_of(const HostileCase& c) {
    const std::string label = c.label;
    if (label == "LinkIntoAReadOnlyDirectory" || label == "UnreadableFile" ||
        label == "FileOfAnotherUserInAStickyDirectory") {
        return " (permission refusee)";
    }
    return label == "LinkToItself" ? " (trop de liens symboliques)" : "";
}

class HostileFileSystem : public ::testing::TestWithParam<std::tuple<Tool, HostileCase>> {
  protected:
    // Every message names the slot; one that cannot make a temporary file names that instead.
    std::string expected_message(Tool tool, Outcome outcome, const std::string& slot,
                                 const std::string& temp_pattern, const std::string& cause) const {
        if (tool == Tool::unremark) {
            switch (outcome) {
                case Outcome::rewritten:
                    return "";
                case Outcome::not_writable:
                    return "Impossible de reecrire fichier " + slot + "\n";
                case Outcome::no_temp:
                    return "Fichier temporaire " + temp_pattern + " impossible !" + cause + "\n";
                case Outcome::not_replaced:
                    return "Impossible de remplacer fichier " + slot + ", il reste intact !" +
                           cause + "\n";
                case Outcome::cannot_open:
                    // the help only where the word list is missing
                    return "Impossible de lire fichier " + slot + cause + "\n" +
                           (cause.empty() ? install_help("unremark") : "");
                case Outcome::not_regular:
                    return "Fichier " + slot + " n'est pas un fichier ordinaire !\n";
                case Outcome::dangling:
                    // the word list is there: no install help
                    return "Fichier " + slot + " est un lien vers un fichier absent !\n";
            }
        }
        switch (outcome) {
            case Outcome::rewritten:
                return "termine.\n";
            case Outcome::not_writable:
                return "Impossible de reecrire le Fichier " + slot + "\n";
            case Outcome::no_temp:
                return "Fichier " + temp_pattern + " pas pu etre cree." + cause + "\n";
            case Outcome::not_replaced:
                return "Impossible de remplacer le Fichier " + slot + ", laisse intact !" + cause +
                       "\n";
            case Outcome::cannot_open:
                return "Fichier " + slot + " pas trouve !" + cause + "\n";
            case Outcome::not_regular:
                return "Fichier " + slot + " n'est pas un fichier ordinaire !\n";
            case Outcome::dangling:
                return "Fichier " + slot + " pas trouve ! (lien vers un fichier absent)\n";
        }
        return "";
    }
};

TEST_P(HostileFileSystem, ClearMessageAndNothingLost) {
    const auto& [tool, c] = GetParam();
    if (c.needs_root && geteuid() != 0) {
        GTEST_SKIP() << "only root can set this up";
    }
    ScratchDir scratch;
    Place place;
    place.root = scratch.path();
    place.user = unprivileged_user();
    // the files of the run in the order it takes them, the hostile one at `slot`
    RunFiles files;
    std::size_t slot = 0;
    if (tool == Tool::unremark) {
        files =
            word_list_files(scratch.path(), program_for(kUnremark, scratch.path(), place.user), {});
        slot = 'k' - 'a';
        place.content = kLetterBefore;
    } else {
        const std::string dir = place.open_dir("fichiers");
        files = text_files(
            dir,
            {{"avant.txt", "\x85 toi\r\n"}, {"k.txt", kTextBefore}, {"apres.txt", "\x85 moi\r\n"}});
        for (const std::string& path : files.paths) {
            chmod(path.c_str(), 0666);
        }
        // named by their paths, which the messages then give
        files.run = converter_run({files.paths[2], files.paths[1], files.paths[0]}, "",
                                  program_for(kDos2lat, scratch.path(), place.user));
        slot = 1;
        place.content = kTextBefore;
    }
    place.slot = files.paths[slot];
    std::filesystem::remove(place.slot);
    ProgramRun run = files.run;
    run.as_user = place.user;
    run.cwd = scratch.path();
    const std::string real_file = c.make(place);
    if (HasFatalFailure()) {
        return;
    }
    const FileKind slot_before = kind_of(place.slot);
    std::string temp_pattern;
    if (!real_file.empty()) {
        temp_pattern = fs::canonical(real_file).string() + ".tmp-XXXXXX";
    }
    // what the other files become once done
    auto renewed = [dictionary = tool == Tool::unremark](const std::string& path) {
        return dictionary ? fs::path(path).filename().string().substr(0, 1) + "mot\n"
                          : std::string(path.ends_with("avant.txt") ? "\xe0 toi\n" : "\xe0 moi\n");
    };

    const ProgramResult result = run_measured(run).result;
    const bool rewritten = c.outcome == Outcome::rewritten;
    const bool at_the_look =
        tool == Tool::unremark && c.outcome == Outcome::cannot_open && !cause_of(c).empty();
    EXPECT_EQ(result.exit_status, rewritten ? 0 : 1);
    const std::string message =
        expected_message(tool, c.outcome, place.slot, temp_pattern, cause_of(c));
    if (tool == Tool::unremark) {
        EXPECT_EQ(result.err, message);
        EXPECT_EQ(result.out.find("Hop, j'ai fini.") != std::string::npos, rewritten) << result.out;
        // k is announced once its temporary file exists; one that cannot be opened for a cause
        // is found when the heads of all letters are looked at, before any is begun
        const bool k_begun =
            c.outcome == Outcome::not_writable || c.outcome == Outcome::not_replaced;
        EXPECT_TRUE(at_the_look ? !result.out.ends_with("...\n")
                                : result.out.ends_with(rewritten ? "Hop, j'ai fini.\n"
                                                       : k_begun ? "Nettoie la lettre k...\n"
                                                                 : "Nettoie la lettre j...\n"))
            << result.out;
    } else {
        EXPECT_EQ(result.err, "");
        std::string expected = "Traitement de " + files.paths[0] + "...termine.\n" +
                               "Traitement de " + place.slot + "..." + message;
        if (rewritten) {
            expected += "Traitement de " + files.paths[2] + "...termine.\n";
        }
        EXPECT_EQ(result.out, expected);
    }
    // those taken before it are done, and those after it only if the run went on
    for (std::size_t i = 0; i < files.paths.size(); ++i) {
        if (i != slot) {
            EXPECT_EQ(read_file(files.paths[i]), (i < slot && !at_the_look) || rewritten
                                                     ? renewed(files.paths[i])
                                                     : files.before[i])
                << files.paths[i];
        }
    }
    if (!real_file.empty()) {
        const std::string after = tool == Tool::unremark ? kLetterAfter : kTextAfter;
        EXPECT_EQ(read_file(real_file), rewritten ? after : place.content);
    }
    const FileKind slot_after = kind_of(place.slot);
    EXPECT_EQ(slot_after.type, slot_before.type) << "a link stays a link, a file a file";
    EXPECT_EQ(slot_after.link_target, slot_before.link_target);
    EXPECT_EQ(temp_files_below(scratch.path()), std::vector<std::string>{});
    c.check(place);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFileSystem,
                         each_tool_with(::testing::ValuesIn(kHostileCases)), tool_and_label);

// --- names and paths ------------------------------------------------------------------------

struct NameCase {
    const char* label;
    std::string name;
};

const NameCase kNames[] = {
    {"Blanks", "avec des  blancs"},
    {"LeadingBlank", " devant"},
    {"Quotes", "l'apostrophe et \"guillemets\""},
    {"LeadingDash", "-tiret"},
    {"DoubleDash", "--"},
    {"LoneDash", "-"},
    {"NotUtf8", "\xe9t\xe9 \xff\xfe\x80"},
    {"ShellPatterns", "*.txt ?[a-z] $HOME `x`"},
    {"LineFeed", "ligne\nsuivante"},
    {"Backslashes", "C:\\DOS\\TEXTE.TXT"},
    // as long as a name may be: a temporary name beside it cannot simply add to it
    {"LongestName", std::string(NAME_MAX, 'n')},
};

class OddName : public ::testing::TestWithParam<std::tuple<Tool, NameCase>> {};

// What the messages show of a name: its control characters as '?'. No name here holds a UTF-8
// character, so a byte 0x80 to 0x9F stands alone: an 8-bit control.
std::string shown(std::string name) {
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F)) {
            c = '?';
        }
    }
    return name;
}

// The converter takes the name on its command line, the dictionary tools the directory in VOXA;
// both exactly as given, relative to the current directory.
TEST_P(OddName, IsTakenLiterally) {
    const auto& [tool, c] = GetParam();
    ScratchDir scratch;
    if (tool == Tool::unremark) {
        WordList words(scratch / c.name);
        words.write('q', "# note\r\nquoi\r\n");
        ProgramRun run = dictionary_run(kUnremark, c.name);
        run.cwd = scratch.path();
        const ProgramResult result = run_measured(run).result;
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_NE(result.out.find("dans le repertoire " + shown(c.name) + ".\n"),
                  std::string::npos);
        EXPECT_TRUE(result.out.ends_with("Hop, j'ai fini.\n"));
        EXPECT_EQ(words.read('q'), "quoi\n");
        EXPECT_EQ(list_dir(words.dir()).size(), 26u);
    } else {
        write_file(scratch / c.name, kTextBefore);
        // a name that would be an option comes after the --, which ends them
        const bool option = c.name == "--" || c.name == "-f";
        const std::vector<std::string> args =
            option ? std::vector<std::string>{"--", c.name} : std::vector<std::string>{c.name};
        const ProgramResult result = run_measured(converter_run(args, scratch.path())).result;
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, "Traitement de " + shown(c.name) + "...termine.\n");
        EXPECT_EQ(read_file(scratch / c.name), kTextAfter);
        EXPECT_EQ(list_dir(scratch.path()), std::vector<std::string>{c.name});
    }
}

INSTANTIATE_TEST_SUITE_P(Names, OddName, each_tool_with(::testing::ValuesIn(kNames)),
                         tool_and_label);

// Paths past PATH_MAX cannot be used whole: these walk them one directory at a time.
int open_directory_at(const std::string& root, const std::string& relative) {
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t from = 0;
    for (std::size_t slash; dir >= 0 && (slash = relative.find('/', from)) != std::string::npos;
         from = slash + 1) {
        const int next = openat(dir, relative.substr(from, slash - from).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    return dir;
}

std::string last_part(const std::string& relative) {
    return relative.substr(relative.rfind('/') + 1);
}

// A directory path of exactly `length` bytes below `root`, made of long names.
std::string make_deep_directory(const std::string& root, std::size_t length) {
    std::string path;
    while (path.size() < length) {
        const std::size_t room = length - path.size() - (path.empty() ? 0 : 1);
        // the last name takes the rest, so no name is longer than 255 or empty
        const std::size_t part = room > 400 ? 200 : room > 200 ? room / 2 : room;
        path += (path.empty() ? "" : "/") + std::string(part, 'p');
        const int dir = open_directory_at(root, path);
        EXPECT_EQ(mkdirat(dir, last_part(path).c_str(), 0777), 0);
        close(dir);
    }
    return path;
}

void write_at(const std::string& root, const std::string& relative, const std::string& content) {
    const int dir = open_directory_at(root, relative);
    const int fd =
        openat(dir, last_part(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    close(dir);
}

std::string read_at(const std::string& root, const std::string& relative) {
    const int dir = open_directory_at(root, relative);
    const int fd = openat(dir, last_part(relative).c_str(), O_RDONLY | O_CLOEXEC);
    close(dir);
    std::string content;
    char block[4096];
    for (ssize_t got; fd >= 0 && (got = read(fd, block, sizeof block)) > 0;) {
        content.append(block, static_cast<std::size_t>(got));
    }
    close(fd);
    return content;
}

// The names in the directory that holds `relative`.
std::vector<std::string> names_beside(const std::string& root, const std::string& relative) {
    const int dir = open_directory_at(root, relative);
    std::vector<std::string> names = list_dir("/proc/self/fd/" + std::to_string(dir));
    close(dir);
    return names;
}

void remove_deep(int parent, const std::string& name) {
    const int dir = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        for (const std::string& entry : list_dir("/proc/self/fd/" + std::to_string(dir))) {
            if (unlinkat(dir, entry.c_str(), 0) != 0) {
                remove_deep(dir, entry);
            }
        }
        close(dir);
    }
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

class LongPath : public ::testing::Test {
  protected:
    // the scratch directory's own clean-up goes by whole paths
    ~LongPath() override { clear(); }
    void clear() {
        const int root = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const std::string& entry : list_dir(scratch.path())) {
            remove_deep(root, entry);
        }
        close(root);
    }
    ProgramResult convert(const std::string& relative) {
        return run_measured(converter_run({relative}, scratch.path())).result;
    }
    ScratchDir scratch;
};

struct PathCase {
    std::size_t dir_length;
    std::size_t name_length;
};

// Relative to the current directory, as the system takes them. A name that would make the
// temporary file's path too long gives way to a shorter one; only a directory path that leaves
// no room at all for a temporary name beside the file refuses it.
TEST_F(LongPath, TheConverterTakesEveryPathItCanReplace) {
    const PathCase cases[] = {
        {3000, 20},
        {PATH_MAX - 1 - 1 - 190, 190},  // as long as a path may be
        // the temporary file is named within its directory: the whole path may be as long
        {PATH_MAX - 1 - 1 - 10, 10},
    };
    for (const PathCase& c : cases) {
        const std::string dir = make_deep_directory(scratch.path(), c.dir_length);
        const std::string path = dir + "/" + std::string(c.name_length, 'f');
        SCOPED_TRACE("a path of " + std::to_string(path.size()) + " bytes");
        write_at(scratch.path(), path, kTextBefore);
        const ProgramResult result = convert(path);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, "Traitement de " + path + "...termine.\n");
        EXPECT_EQ(read_at(scratch.path(), path), kTextAfter);
        EXPECT_EQ(names_beside(scratch.path(), path), std::vector<std::string>{last_part(path)});
        clear();
    }
}

TEST_F(LongPath, PastTheSystemLimitNothingIsTouched) {
    const std::string dir = make_deep_directory(scratch.path(), PATH_MAX + 300);
    write_at(scratch.path(), dir + "/t.txt", kTextBefore);
    const ProgramResult result = convert(dir + "/t.txt");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "Traitement de " + dir + "/t.txt...Fichier " + dir +
                              "/t.txt pas trouve ! (chemin trop long)\n");
    EXPECT_EQ(read_at(scratch.path(), dir + "/t.txt"), kTextBefore);

    // the dictionary tools name the letter file they cannot reach, and why: the word list is
    // where it belongs
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        write_at(scratch.path(), dir + "/" + letter + ".dic", "# note\nmot\n");
    }
    ProgramRun tool = dictionary_run(kUnremark, dir);
    tool.cwd = scratch.path();
    const ProgramResult refused = run_measured(tool).result;
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "Impossible de lire fichier " + dir + "/a.dic (chemin trop long)\n");
    EXPECT_EQ(read_at(scratch.path(), dir + "/a.dic"), "# note\nmot\n");
    EXPECT_EQ(names_beside(scratch.path(), dir + "/a.dic").size(), 27u);
}

// The letter files and their temporary files fill the path up to the system's limit.
TEST_F(LongPath, TheDictionaryToolsTakeADeepDirectory) {
    const std::string dir =
        make_deep_directory(scratch.path(), PATH_MAX - 1 - std::string("/a.dic.tmp-XXXXXX").size());
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        write_at(scratch.path(), dir + "/" + letter + ".dic", "# note\r\nmot\r\n");
    }
    ProgramRun tool = dictionary_run(kUnremark, dir);
    tool.cwd = scratch.path();
    const ProgramResult result = run_measured(tool).result;
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_at(scratch.path(), dir + "/z.dic"), "mot\n");
    EXPECT_EQ(names_beside(scratch.path(), dir + "/a.dic").size(), 26u);
}

// The name is a link when the run looks at it, and something else once it opens it, as when its
// owner puts another file or another link in place of the link just then: what the run takes is
// what is at the name by then, looked at afresh, never the target of the link it saw first.
TEST(LinkReplacedAfterTheLook, WhatIsThenAtTheNameIsConverted) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    const struct {
        const char* label;
        bool by_a_link;  // else by a regular file
    } cases[] = {{"ByARegularFile", false}, {"ByAnotherLink", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir scratch;
        write_file(scratch / "vu.txt", kTextBefore);
        write_file(scratch / "autre.txt", kTextBefore);
        ASSERT_EQ(symlink("vu.txt", (scratch / "nom.txt").c_str()), 0);
        if (c.by_a_link) {
            ASSERT_EQ(symlink("autre.txt", (scratch / "nom.txt.swap").c_str()), 0);
        } else {
            write_file(scratch / "nom.txt.swap", kTextBefore);
        }
        const ProgramResult result = run_program(
            replacing_after_look(converter_run({"nom.txt"}, scratch.path()), "nom.txt"));
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_EQ(result.out, "Traitement de nom.txt...termine.\n");
        EXPECT_FALSE(fs::exists(scratch / "nom.txt.swap")) << "the name was not replaced";
        EXPECT_EQ(fs::is_symlink(scratch / "nom.txt"), c.by_a_link);
        EXPECT_EQ(read_file(scratch / "nom.txt"), kTextAfter);
        EXPECT_EQ(read_file(scratch / "vu.txt"), kTextBefore) << "the link seen first was followed";
        EXPECT_EQ(temp_files(scratch.path()), std::vector<std::string>{});
    }
}

// The name is a regular file when the run looks at it, and another thing once it opens it: a
// new file that a run like ours has just put in its place is the one converted; a FIFO renamed
// over the name is refused, and neither replaced nor waited on.
TEST(FileReplacedAfterTheLook, IsLookedAtAgain) {
    if (!can_stop_before_rename()) {
        GTEST_SKIP() << kCannotStop;
    }
    const struct {
        const char* label;
        bool by_a_fifo;  // else by a regular file
    } cases[] = {{"ByAnotherFile", false}, {"ByAFifo", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir scratch;
        write_file(scratch / "nom.txt", "\x85 vu\r\n");
        if (c.by_a_fifo) {
            ASSERT_EQ(mkfifo((scratch / "nom.txt.swap").c_str(), 0644), 0);
        } else {
            write_file(scratch / "nom.txt.swap", kTextBefore);
        }
        const ProgramResult result = run_program(
            replacing_file_after_look(converter_run({"nom.txt"}, scratch.path()), "nom.txt"));
        EXPECT_FALSE(fs::exists(scratch / "nom.txt.swap")) << "the name was not replaced";
        if (c.by_a_fifo) {
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.out,
                      "Traitement de nom.txt...Fichier nom.txt n'est pas un fichier ordinaire !\n");
            EXPECT_TRUE(fs::is_fifo(scratch / "nom.txt"));
        } else {
            EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
            EXPECT_EQ(result.out, "Traitement de nom.txt...termine.\n");
            EXPECT_EQ(read_file(scratch / "nom.txt"), kTextAfter);
        }
        EXPECT_EQ(temp_files(scratch.path()), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace voxa::testing
