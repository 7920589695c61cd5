// Who owns the new file and who may use it: exactly what the old file had, never more. The
// extended attributes are copied as the system's /etc/xattr.conf says, the access control list
// exactly (none where the old file had none, whatever the directory's default list gave the new
// one when it was made), and set-id bits and capabilities last of all, once the file is at its name
// alone.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "safefile/posix_host.h"

namespace voxa::host {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kCapability = "security.capability";
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// The attributes that must not be copied, as patterns; read from the system's list where there
// is one, else what it names on Debian: some only the kernel may write, some belong to one file
// system alone.
const std::vector<std::string>& skipped_attribute_patterns() {
    static const std::vector<std::string> patterns = [] {
        std::vector<std::string> found;
        std::FILE* conf = std::fopen("/etc/xattr.conf", "re");
        if (conf == nullptr) {
            return std::vector<std::string>{"security.evm", "trusted.SGI_*", "xfsroot.*",
                                            "user.Beagle.*", "afs.*"};
        }
        char line[512];
        while (std::fgets(line, sizeof line, conf) != nullptr) {
            char* comment = std::strchr(line, '#');
            if (comment != nullptr) {
                *comment = '\0';
            }
            char pattern[256];
            char action[64];
            if (std::sscanf(line, "%255s %63s", pattern, action) == 2 &&
                std::strcmp(action, "skip") == 0) {
                found.emplace_back(pattern);
            }
        }
        std::fclose(conf);
        return found;
    }();
    return patterns;
}

bool is_skipped(const char* name) {
    for (const std::string& pattern : skipped_attribute_patterns()) {
        if (fnmatch(pattern.c_str(), name, 0) == 0) {
            return true;
        }
    }
    return false;
}

std::uint16_t little_endian_16(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

// The rights of the owning group left where an access control list is lost: its mask may be
// wider than what the group itself had. The list is stored little-endian whatever the processor:
// a 4-byte version, then entries of a 16-bit tag, 16-bit rights and a 32-bit id.
mode_t group_bits_without_acl(const std::string& acl) {
    constexpr std::uint16_t kGroupObject = 0x04;
    constexpr std::uint16_t kMask = 0x10;
    unsigned group = 0;
    unsigned mask = 7;
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        const std::uint16_t tag = little_endian_16(acl.data() + at);
        const std::uint16_t rights = little_endian_16(acl.data() + at + 2);
        if (tag == kGroupObject) {
            group = rights & 7u;
        } else if (tag == kMask) {
            mask = rights & 7u;
        }
    }
    return static_cast<mode_t>((group & mask) << 3);
}

// The attribute's value; 0, or the error (ENODATA where there is none).
int read_attribute(int fd, const char* name, std::string& value) {
    for (;;) {
        const ssize_t size = fgetxattr(fd, name, nullptr, 0);
        if (size < 0) {
            return errno;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
}

// The names of the attributes of `fd`, each ended by a NUL, in `names`: none on a file system
// without them. 0, or the error.
int attribute_names(int fd, std::vector<char>& names) {
    names.clear();
    for (;;) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size <= 0) {
            return size == 0 || errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : errno;
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
}

// Whether an attribute that could not be set is one there is nothing to do about: the file
// system stores none, or it is of a kind the process may not set (security.* and trusted.* for
// anyone but root).
bool cannot_be_set_here(const char* name, int error) {
    if (error == ENOTSUP || error == EOPNOTSUPP) {
        return true;
    }
    return (error == EPERM || error == EACCES) && std::strncmp(name, "user.", 5) != 0;
}

// Copies every attribute that the system's list lets through and the process may set: the
// user's, the access control list, security and trusted ones where privileged; the capability
// goes with the privileges. `acl_lost` when the access control list was there and the file
// system could not take it; `acl` then holds it. 0, or the error of an attribute that could not
// be read or set: the new file would lack it.
int copy_attributes(int input, const std::vector<char>& names, int temp, bool& acl_lost,
                    std::string& acl, bool& any_set) {
    int error = 0;
    std::string value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        if (std::strcmp(name, kCapability) == 0 || is_skipped(name)) {
            continue;
        }
        error = read_attribute(input, name, value);
        if (error == ENODATA) {
            continue;  // removed since it was listed
        }
        if (error != 0) {
            return error;
        }
        if (fsetxattr(temp, name, value.data(), value.size(), 0) == 0) {
            any_set = true;
            continue;
        }
        error = errno;
        if (std::strcmp(name, kAccessAcl) == 0 && is_unsupported(error)) {
            acl_lost = true;
            acl = value;
        } else if (!cannot_be_set_here(name, error)) {
            return error;
        }
    }
    return 0;
}

// What a read of an attribute answers where there is nothing to read: the file has not that
// one, or the file system stores none.
bool no_attribute(int error) {
    return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

// 1 where the file has the attribute, 0 where it has none, or -1 with errno set where that
// cannot be read.
int has_attribute(int fd, const char* name) {
    if (fgetxattr(fd, name, nullptr, 0) >= 0) {
        return 1;
    }
    return no_attribute(errno) ? 0 : -1;
}

// Sets what give_privileges will set, and takes it back: a file of mode 0600 runs for nobody, so
// the check gives no one anything, and what cannot be kept is known before anything is replaced.
// A set-id bit stays only with the owner or group it was given by: it must never come to act
// with the rights of whoever rewrote the file.
int check_privileges_can_be_given(int temp, const Privileges& privileges,
                                  const FileOwnership& input) {
    struct stat now;
    if (privileges.set_id_bits != 0) {
        if (fstat(temp, &now) != 0) {
            return errno;
        }
        if (((privileges.set_id_bits & S_ISUID) != 0 && now.st_uid != input.owner) ||
            ((privileges.set_id_bits & S_ISGID) != 0 && now.st_gid != input.group)) {
            return kCannotKeepPrivileges;
        }
    }
    if (!privileges.capability.empty()) {
        if (fsetxattr(temp, kCapability, privileges.capability.data(), privileges.capability.size(),
                      0) != 0) {
            return is_unsupported(errno) ? kCannotKeepPrivileges : errno;
        }
        if (fremovexattr(temp, kCapability) != 0) {
            return errno;
        }
    }
    if (privileges.set_id_bits != 0) {
        struct stat st;
        if (fchmod(temp, S_IRUSR | S_IWUSR | privileges.set_id_bits) != 0 ||
            fstat(temp, &st) != 0) {
            return errno;
        }
        if ((st.st_mode & kSetIdBits) != privileges.set_id_bits) {
            return kCannotKeepPrivileges;  // the system dropped them: a group that is not ours
        }
        if (fchmod(temp, S_IRUSR | S_IWUSR) != 0) {
            return errno;
        }
    }
    return 0;
}

// The old file's owner and group. Only root may give a file away: a user who rewrites another
// user's file that she may write makes it hers, and keeps its group only where she belongs to it,
// as documented. Any other owner or group that does not come out as asked stops the replacement:
// it would give its access to someone who did not have it. `group_kept` says whether the group
// bits may stay, `changed` whether the new file was given another owner; 0, or the error.
int keep_owner(int temp, const FileOwnership& input, const FileOwnership& made, bool& group_kept,
               bool& changed) {
    group_kept = true;
    changed = false;
    if (made.owner == input.owner && made.group == input.group) {
        return 0;  // made as it should be: the user's own file, in a directory of its group
    }
    changed = true;
    int refused = 0;
    if (fchown(temp, input.owner, input.group) != 0) {
        refused = errno;
        if (fchown(temp, static_cast<uid_t>(-1), input.group) != 0 && refused == EPERM) {
            refused = errno;  // the group's own refusal, if it is another
        }
    }
    struct stat now;
    if (fstat(temp, &now) != 0) {
        return errno;
    }
    group_kept = now.st_gid == input.group;
    if (now.st_uid == input.owner && group_kept) {
        return 0;  // also where the file system stores no owner and shows every file alike
    }
    if (refused == EPERM && geteuid() != 0) {
        return 0;
    }
    return refused != 0 ? refused : EPERM;
}

bool listed(const std::vector<char>& names, const char* wanted) {
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        if (std::strcmp(name, wanted) == 0) {
            return true;
        }
        at += std::strlen(name) + 1;
    }
    return false;
}

// Takes away the access control list that the new file was given where the old file had none:
// the default list its directory held when the file was made, whenever that was given. Only the
// file's own list tells; a look at the directory before or after could miss one given between.
// A look first, since the removal of a list succeeds whether there was one or not. `removed`
// says there was one; 0, or the error where the list could be neither seen absent nor removed.
int remove_inherited_acl(int temp, bool& removed) {
    removed = false;
    const int inherited = has_attribute(temp, kAccessAcl);
    if (inherited <= 0) {
        return inherited < 0 ? errno : 0;
    }
    removed = true;
    if (fremovexattr(temp, kAccessAcl) != 0 && errno != ENODATA) {
        return errno;
    }
    return 0;
}

// The old file's capability, read to be given last; none where it has none.
int read_capability(int input, const std::vector<char>& names, Privileges& privileges) {
    if (!listed(names, kCapability)) {
        return 0;
    }
    const int error = read_attribute(input, kCapability, privileges.capability);
    if (error != 0) {
        privileges.capability.clear();
        if (!no_attribute(error)) {
            return error;
        }
    }
    return 0;
}

// The old file's access control list exactly, or none, and its other extended attributes.
int keep_attributes(int input, const std::vector<char>& names, int temp, bool& acl_lost,
                    std::string& lost_acl, bool& attributes_changed) {
    // one look where the old file had no list, the common case: the new file's own list is
    // taken away if it has one
    if (!listed(names, kAccessAcl)) {
        const int error = remove_inherited_acl(temp, attributes_changed);
        if (error != 0) {
            return error;
        }
    }
    return copy_attributes(input, names, temp, acl_lost, lost_acl, attributes_changed);
}

// The old file's mode without its set-id bits, the group's bits no wider than the list that gave
// them (where it could not be kept) or than everyone's (where the group is another).
mode_t kept_mode(const FileOwnership& input_ownership, bool acl_lost, const std::string& lost_acl,
                 bool group_kept) {
    mode_t mode = input_ownership.mode & 07777 & ~kSetIdBits;
    if (acl_lost) {
        mode = (mode & ~static_cast<mode_t>(070)) | group_bits_without_acl(lost_acl);
    }
    if (!group_kept) {
        // another group's members had what everyone else had, no more
        mode &= ~static_cast<mode_t>(070) | ((mode & 07) << 3);
    }
    return mode;
}

}  // namespace

int keep_metadata(const Directory&, Handle input_handle, const FileOwnership& input_ownership,
                  Handle temp_handle, const FileOwnership& temp_ownership, Privileges& privileges) {
    const int input = fd_of(input_handle);
    const int temp = fd_of(temp_handle);
    privileges = Privileges();
    privileges.set_id_bits = input_ownership.mode & kSetIdBits;
    // one list of the old file's attributes tells its capability, its access control list and
    // what else to copy; most files have none
    std::vector<char> names;
    int error = attribute_names(input, names);
    if (error != 0) {
        return error;  // a capability or a list would be lost without a word
    }
    error = read_capability(input, names, privileges);
    if (error != 0) {
        return error;
    }
    // chown drops set-id bits and capabilities, so everything else comes after it
    bool group_kept = true;
    bool owner_changed = false;
    error = keep_owner(temp, input_ownership, temp_ownership, group_kept, owner_changed);
    if (error != 0) {
        return error;
    }
    error = check_privileges_can_be_given(temp, privileges, input_ownership);
    if (error != 0) {
        return error;
    }
    bool attributes_changed = false;
    std::string lost_acl;
    bool acl_lost = false;
    error = keep_attributes(input, names, temp, acl_lost, lost_acl, attributes_changed);
    if (error != 0) {
        return error;
    }
    const mode_t mode = kept_mode(input_ownership, acl_lost, lost_acl, group_kept);
    // made with that mode, and nothing done since that could change it
    if (!owner_changed && privileges.set_id_bits == 0 && !attributes_changed &&
        temp_ownership.mode == mode) {
        return 0;
    }
    if (fchmod(temp, mode) != 0 && !is_unsupported(errno)) {
        return errno;  // else it keeps the mode it was made with, never wider than the old one
    }
    return 0;
}

int give_privileges(Handle temp_handle, const Privileges& privileges) {
    const int temp = fd_of(temp_handle);
    if (!privileges.capability.empty() && fsetxattr(temp, kCapability, privileges.capability.data(),
                                                    privileges.capability.size(), 0) != 0) {
        return errno;
    }
    struct stat st;
    if (privileges.set_id_bits != 0 &&
        (fstat(temp, &st) != 0 || fchmod(temp, (st.st_mode & 07777) | privileges.set_id_bits))) {
        return errno;
    }
    return 0;
}

}  // namespace voxa::host
