// The primitives that each host gives the replacement in safe_file.cpp; the order in which they
// are used is written once there. Private to safefile/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "safefile/safe_file.h"

namespace voxa::host {

using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

void close_handle(Handle handle);

// Resolves `path` once, following only trusted links (see InputFile::open), and opens the
// regular file it names for reading; fills the file's handle, the handle and path of the
// directory that holds it, its name there and its identity.
OpenStatus open_input(const std::string& path, Handle& file, Handle& dir, std::string& dir_path,
                      std::string& name, FileIdentity& identity);
long read_input(Handle file, void* buffer, std::size_t size);

// The longest name a directory entry may have, and the longest path the host's calls take
// (no limit where files are reached through their directory's handle).
std::size_t max_name_length();
std::size_t max_path_length();

// Whether the user may write the file itself, not only its directory: a write-protected file
// must stay as it is.
bool may_write(Handle dir, const std::string& dir_path, const std::string& name);

// A new file `name` in the directory, made only if no such name exists, open for writing and
// reachable by nobody else (mode 0600). `taken` tells a name in use from any other failure.
bool create_exclusive(Handle dir, const std::string& dir_path, const std::string& name,
                      Handle& file, bool& taken);
// Bits to make temporary names unlikely to clash; uniqueness comes from create_exclusive.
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

// 0 when all was written, else the host's error code (a write that makes no progress counts as
// an error).
int write_all(Handle file, const char* data, std::size_t size);
bool is_space_error(int error);
// Cuts the file to `size` bytes and writes on from there; 0, or the host's error code.
int truncate_output(Handle file, std::uint64_t size);

// Gives `temp` the owner, access rules, extended attributes and mode of `input`, never wider
// than they were: what the file system cannot store is left out, and then the mode stays 0600.
// 0, or the error code of a failure that must stop the replacement.
int keep_metadata(Handle input, Handle temp);
// Flushes the file to disk; 0 also where the file system has no such flush.
int flush_file(Handle file);
int close_output(Handle file);

bool identity_of(Handle file, FileIdentity& identity);
// The identity of what `name` names in the directory, without following a link.
bool identity_at(Handle dir, const std::string& dir_path, const std::string& name,
                 FileIdentity& identity);
bool rename_in(Handle dir, const std::string& dir_path, const std::string& from,
               const std::string& to);
void remove_in(Handle dir, const std::string& dir_path, const std::string& name);
// Makes a rename in the directory durable, where the host can.
void flush_directory(Handle dir, const std::string& dir_path);

// The temporary file that an interruption must remove, or none. Set and cleared only while
// interruptions are held, so that the handler never sees a name half made or already renamed.
// The first call installs the handlers.
void set_pending(Handle dir, const std::string& dir_path, const std::string& name);
void clear_pending();

// Interruptions wait between hold and release; holds nest, `saved` is the state to go back to.
inline constexpr std::size_t kHoldStateSize = 128;
void hold_interruptions(void* saved);
void release_interruptions(const void* saved);

}  // namespace voxa::host
