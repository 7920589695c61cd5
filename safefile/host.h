// The primitives that each host gives the replacement in safe_file.cpp; the order in which they
// are used is written once there. Private to safefile/.
//
// One convention for what can fail: a call answers 0, or the host's error code (errno on POSIX,
// the system's error code on Windows), which failure_cause_of() and the is_*() questions read.
// Questions and hints answer bool; open_input answers what it found, with the error code beside
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "safefile/safe_file.h"

namespace voxa::host {

using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = UniqueHandle::kNone;

void close_handle(Handle handle);

// A lease on a file open for reading, where the system gives one: any program that then opens
// it for writing or truncates it breaks the lease, which is given back at once (the writer does
// not wait) and remembered. in_use where another program has it open for writing or mapped
// writable already; none where no lease can be had (another user's file, NFS, FUSE, Windows).
enum class Lease { taken, in_use, none };
Lease take_lease(Handle file);

// What open_input finds: the file's handle, the directory that holds it, its name there, its
// identity, its owner and mode, and its version.
// `dangling` tells, for cannot_open, a name that is a symbolic link to nothing from a name that
// is not there.
struct OpenedInput {
    UniqueHandle file;
    Directory dir;
    std::string name;
    FileIdentity identity;
    FileVersion version;
    FileOwnership ownership;
    bool dangling = false;
    int error = 0;  // for cannot_open: the host's error code
};
// Resolves `path` once, following only trusted links (see InputFile::open), and opens the
// regular file it names for reading.
OpenStatus open_input(const std::string& path, OpenedInput& opened);
// Reads up to `size` bytes into `buffer`; `got` is 0 at the end of the file.
int read_input(Handle file, void* buffer, std::size_t size, std::size_t& got);
// The same at `offset`.
int read_input_at(Handle file, std::uint64_t offset, void* buffer, std::size_t size,
                  std::size_t& got);

// Whether a writer broke the lease taken on `file`: a look at memory, no call to the system.
// Still told once `file` is closed, until a lease is taken on that number again.
bool lease_broken(Handle file);
// How many signals of a lease break this process has heard, whoever's lease: one that comes as a
// file is closed no longer finds its lease, which the count still shows.
unsigned lease_breaks_heard();
// Whether a file may be renamed over while it is open; Windows refuses that.
bool renames_over_open_files();
// Why a call failed with the host's error code `error`; `dir`, where given, is where a file could
// not be made (a full volume is told apart from one with no inode left).
FailureCause failure_cause_of(int error, const Directory* dir);
// Errors that say a name is in use already, that a name is not there, that a file system cannot
// swap two names, that a volume is full (or a size limit hit).
bool is_name_taken(int error);
bool is_name_missing(int error);
bool is_exchange_unsupported(int error);
bool is_space_error(int error);
int version_of(Handle file, FileVersion& version);

// The longest name a directory entry may have, and the longest path the host's calls take
// (no limit where files are reached through their directory's handle).
std::size_t max_name_length();
std::size_t max_path_length();

// 0 where the user may write the file itself, not only its directory, else the error code of the
// refusal or of the look: a write-protected file must stay as it is.
int may_write(const Directory& dir, const std::string& name);

// A new file without a name in the directory, open for writing and reachable by nobody else,
// where the file system can make one; link_unnamed() names it later. Made with the permission
// bits `mode` (less what the user's file creation mask takes), which serve no one before it has a
// name, so that it seldom needs them changed. A file system that has none answers an error too:
// the caller then makes a named one.
int create_unnamed(const Directory& dir, std::uint32_t mode, UniqueHandle& file);
// Gives the unnamed file `name`, only if no such name exists (is_name_taken tells a name in use).
int link_unnamed(const Directory& dir, Handle file, const std::string& name);
// A new file `name` in the directory, made only if no such name exists (is_name_taken tells a name
// in use from any other failure), open for writing and reachable by nobody else (mode 0600).
int create_exclusive(const Directory& dir, const std::string& name, UniqueHandle& file);
// Whether others may open the named new file made by create_exclusive (`made` as it came out),
// where the file system keeps no owner or mode of its own (FAT, exFAT): then what it holds is
// read back before it takes its place.
bool others_may_write(const FileOwnership& made);
// A new descriptor that reads the file `name` of the directory, without following a link: fusefat
// reads back zeros through the descriptor that wrote.
int open_to_read_back(const Directory& dir, const std::string& name, UniqueHandle& file);
// The regular files of `dir` named "<name>.tmp-XXXXXX", X a letter or a digit; none where the
// directory cannot be read, which changes nothing but what is told.
void leftover_files_in(const Directory& dir, std::vector<LeftoverFile>& found);
// The time now, in the unit and from the origin of LeftoverFile's times (nanoseconds since 1970
// on POSIX); and the user's id, whose files ours are.
std::int64_t time_now_ns();
std::uint32_t user_id();
// Bits to make temporary names unlikely to clash; uniqueness comes from the exclusive calls.
std::uint64_t random_bits();

// Asks the file system for room for about as much as `input` holds, so that the blocks of the
// new file need not be found one write at a time. Only a hint; true when it was asked for, since
// a file system short of room may give part of it.
bool reserve_space(Handle temp, Handle input);
// Gives back what reserve_space got and the content did not use.
void release_unused_space(Handle temp);
// Starts writing `length` bytes from `offset` to disk, without waiting: the flush before the
// rename then has less left to do.
void start_writeback(Handle file, std::uint64_t offset, std::uint64_t length);

// A write that makes no progress counts as an error.
int write_all(Handle file, const char* data, std::size_t size);
// Cuts the file to `size` bytes and writes on from there.
int truncate_output(Handle file, std::uint64_t size);

using Privileges = FilePrivileges;
// What keep_metadata answers when the privileges cannot be given, an error code of no host: its
// message says all.
inline constexpr int kCannotKeepPrivileges = -1;
// Gives `temp` (made in `dir` as `temp_ownership` says) the owner, access control list (exactly
// that of `input`, or none), extended attributes and mode of `input` (`input_ownership` as opened),
// never wider, but not its privileges, which it reads into `privileges` and only checks that
// `temp` can be given: what the file system cannot store is left out, and then the mode stays
// 0600. 0, or the error code of a failure that must stop the replacement (an attribute or a
// privilege that cannot be read included), or kCannotKeepPrivileges.
int keep_metadata(const Directory& dir, Handle input, const FileOwnership& input_ownership,
                  Handle temp, const FileOwnership& temp_ownership, Privileges& privileges);
int give_privileges(Handle temp, const Privileges& privileges);
// Flushes the file to disk; 0 also where the file system has no such flush.
int flush_file(Handle file);

int status_of(Handle file, FileIdentity& identity, FileOwnership& ownership);
// The identity of what `name` names in the directory, without following a link.
int identity_at(const Directory& dir, const std::string& name, FileIdentity& identity);
// Swaps the two names at once, where the file system can (is_exchange_unsupported tells where it
// cannot, is_name_missing a name that went).
int exchange_in(const Directory& dir, const std::string& a, const std::string& b);
int rename_in(const Directory& dir, const std::string& from, const std::string& to);
int remove_in(const Directory& dir, const std::string& name);
// Makes a rename in the directory durable, where the host can; 0 also where the file system has
// no such flush. After an error the file is in place but not known to be on disk.
int flush_directory(const Directory& dir);
bool same_directory(const Directory& a, const Directory& b);

// Bookkeeping of this process, not calls that fail with an error code:
// one replacement is written at a time: claimed by begin(), released once its file is written.
// The first claim installs the handlers of interruptions.
bool claim_writer();
void release_writer();

// The names of the new files that exist now, which an interruption removes: a few, since most
// new files have no name until the moment they take their place. Changed only while
// interruptions are held, so that the handler never sees a name half made or already renamed.
inline constexpr std::size_t kMaxPendingNames = 80;
bool add_pending_name(const Directory& dir, const std::string& name);
void remove_pending_name(const Directory& dir, const std::string& name);

// Whether an interruption waits for the hold to end (a look at memory): a batch stops putting files
// in place then, as a run of one file at a time would have stopped after the file at hand.
bool interruption_waiting();

// The line an interruption writes to standard error before it ends the run, saying what the run
// changed up to there; "" for none, longer than kMaxInterruptionNote cut there. Set while
// interruptions are held, so that it is never seen half written; the first setting installs the
// handlers of interruptions, as the first claim does.
inline constexpr std::size_t kMaxInterruptionNote = 240;
void set_interruption_note(const std::string& line);

// Interruptions wait between hold and release; holds nest.
void hold_interruptions();
void release_interruptions();

}  // namespace voxa::host
