// What a power cut may leave of a recorded run, under a weak model of the file system, and the
// check of each such state against the promise that every file is wholly old or wholly new.
//
// The model:
// - Data written to a file and not yet flushed by fsync or fdatasync of that file may be lost,
//   kept, or kept in part: each block written (block_size bytes, aligned) independently holds
//   its durable content or its content after any one of the unflushed writes that touched it,
//   and the size is the durable one or any size the file had since.
// - A name made, renamed, exchanged, linked or removed is durable once its directory is flushed
//   (for a rename between two directories, both). Before that it may or may not have happened:
//   a crash keeps any subset of the unflushed name operations in which each kept operation
//   finds the names it read as they were in the run (a rename whose temporary name was never
//   kept cannot have happened), applied in program order. Every prefix is such a subset; the
//   stricter "prefix of each directory's operations" of ordered-metadata file systems is the
//   Ordering::prefix option.
// - Flushing a file makes its data and size durable, not its name. A file with no durable name
//   (O_TMPFILE, or a name not yet flushed) is lost with its data unless a kept name reaches it.
// - sync_file_range only starts write-back: it promises nothing. sync() and syncfs() make
//   everything durable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace voxa::powerloss {

enum class OpKind {
    open,
    write,
    truncate,
    allocate,
    range_sync,
    file_sync,
    data_sync,
    rename,
    link,
    unlink,
    close,
    sync_all
};

// One recorded call, as recorder.cpp logs it.
struct TraceOp {
    OpKind kind = OpKind::close;
    long long out_size = -1;  // bytes on standard output when the call began
    long long err_size = -1;
    int fd = -1;
    std::string inode;  // "dev:ino" of the file acted on
    char type = 'o';    // 'f' regular file, 'd' directory, 'o' other
    long long flags = 0;
    std::string path;   // absolute; a rename's old name
    std::string path2;  // a rename's new name, a link's source
    long long offset = 0;
    long long length = 0;
    std::string data;
};

bool parse_trace(std::string_view text, std::vector<TraceOp>& ops, std::string& error);

// A file of the directory before the run: durable.
struct InitialFile {
    std::string name;  // relative to the root
    std::string inode;
    std::string content;
};

enum class Ordering { consistent_subset, prefix };

struct ModelOptions {
    std::size_t block_size = 4096;
    Ordering ordering = Ordering::consistent_subset;
};

// A name operation of the run, durable once each directory it touched was flushed after it.
struct NameOp {
    enum Kind { link, unlink, rename } kind = link;
    std::string from;   // rename's old name, unlink's name
    std::string to;     // rename's new name, link's name
    std::string inode;  // what `from` held (rename, unlink) or what `to` gets (link)
    std::string other;  // what `to` held before a rename; needed by an exchange
    unsigned flags = 0;
    std::vector<std::string> dirs;
    std::vector<bool> flushed;
    bool durable = false;
    std::size_t index = 0;  // in the trace
};

struct DataOp {
    bool resize = false;
    std::uint64_t offset = 0;
    std::string bytes;
    std::uint64_t size = 0;
    std::size_t index = 0;
};

struct Inode {
    std::string durable;
    std::vector<DataOp> pending;
    std::string current;
};

using Names = std::map<std::string, std::string>;  // relative name -> inode

class CrashModel {
  public:
    CrashModel(std::string root, const std::vector<InitialFile>& files, ModelOptions options);
    // Follows one call; false with `error` for a call the model cannot follow. `changed` says
    // whether the states a crash may leave can differ from those before the call.
    bool apply(const TraceOp& op, std::size_t index, std::string& error, bool& changed);

    const Names& names() const { return current_names_; }
    const Names& base_names() const { return base_names_; }
    const std::vector<NameOp>& name_ops() const { return name_ops_; }
    const std::map<std::string, Inode>& inodes() const { return inodes_; }
    const ModelOptions& options() const { return options_; }
    // The path relative to the root, or false when it lies outside.
    bool relative(const std::string& path, std::string& name) const;

  private:
    // What following one call did to the states a crash may leave, or that it was refused.
    enum class Followed { unchanged, changed, refused };

    TraceOp resolved(const TraceOp& recorded) const;
    bool known(const std::string& inode) const;
    void add_data(const std::string& inode, DataOp data, std::size_t index);
    void add_name(NameOp name, std::size_t index);
    Followed follow_open(const TraceOp& op, const std::string& kernel_inode, std::size_t index,
                         std::string& error);
    Followed follow_write(const TraceOp& op, std::size_t index, std::string& error);
    Followed follow_truncate(const TraceOp& op, std::size_t index);
    Followed follow_allocate(const TraceOp& op, std::size_t index, std::string& error);
    Followed follow_file_sync(const TraceOp& op);
    Followed follow_directory_sync(const TraceOp& op);
    Followed follow_sync_all();
    Followed follow_rename(const TraceOp& op, std::size_t index, std::string& error);
    Followed follow_link(const TraceOp& op, std::size_t index, std::string& error);
    Followed follow_unlink(const TraceOp& op, std::size_t index, std::string& error);
    Followed follow(const TraceOp& op, const std::string& kernel_inode, std::size_t index,
                    std::string& error);

    std::string fresh_inode(const std::string& raw);
    void flush_directory(const std::string& dir);
    void fold_durable_prefix();

    std::string root_;
    ModelOptions options_;
    Names base_names_;     // durable, before the first name operation still tracked
    Names current_names_;  // as the run sees them
    std::vector<NameOp> name_ops_;
    std::map<std::string, Inode> inodes_;
    std::map<std::string, std::string> live_;  // the kernel's inode number -> the model's
    std::size_t reused_ = 0;
};

// The names a crash may leave: each choice of the unflushed name operations that can be kept.
struct NameOutcome {
    Names names;
    std::vector<std::size_t> kept;     // trace indices of the unflushed operations kept
    std::vector<std::size_t> dropped;  // and of those lost
};
std::vector<NameOutcome> name_outcomes(const CrashModel& model, std::size_t limit);

// The contents an inode may hold after a crash.
class DataSpace {
  public:
    DataSpace(const Inode& inode, std::size_t block_size);
    // Saturates at SIZE_MAX.
    std::size_t count() const;
    // Choice `digits[i]` for dimension i: dimension 0 is the size, the others one block each.
    std::vector<std::size_t> radices() const;
    std::string content(const std::vector<std::size_t>& digits) const;
    std::string describe(const std::vector<std::size_t>& digits) const;

  private:
    struct Block {
        std::uint64_t number;
        std::vector<std::string> images;  // [0] durable, then after each write, with its op
        std::vector<std::size_t> from;
    };
    std::string durable_;
    std::vector<std::uint64_t> sizes_;
    std::vector<std::size_t> size_from_;
    std::vector<Block> blocks_;
    std::size_t block_size_;
};

// What each file must be, and how the run said that a file was done.
struct Promise {
    std::vector<std::string> targets;  // relative names
    std::map<std::string, std::string> old_content;
    std::map<std::string, std::string> new_content;
    // The targets that the output so far reports done.
    std::function<std::set<std::string>(std::string_view out)> reported_done;
};

struct CheckOptions {
    std::size_t exhaustive_limit = 4096;  // states a crash point may have to be enumerated
    std::size_t sample_count = 256;       // states drawn at a point with more
    std::uint64_t seed = 21;
    std::string scratch;  // an empty directory each state is written into, then read back
};

struct CheckResult {
    std::size_t points = 0;
    std::size_t states = 0;
    std::size_t sampled_points = 0;
    std::size_t sampled_states = 0;
    bool violated = false;
    std::string kind;  // "data-loss", "report-after-done", "stray-file", "model"
    std::string report;
};

CheckResult check_run(const std::vector<TraceOp>& ops, const std::string& root,
                      const std::vector<InitialFile>& initial, const Promise& promise,
                      const std::string& output, ModelOptions model_options,
                      const CheckOptions& options);

// The kernel's identity of a file, as the recorder writes it; empty when there is none.
std::string inode_of(const std::string& path);
// The whole content of the file at `path`; empty when it cannot be read.
std::string read_whole(const std::string& path);
// The names and contents the model ends with are those `dir` holds: no call went unrecorded.
bool matches_disk(const CrashModel& model, const std::string& dir, std::string& error);

// A file's name in the run: "<name>.tmp-XXXXXX" beside one of the targets.
bool is_temporary_name(const std::string& name, const std::vector<std::string>& targets);

std::string describe(const TraceOp& op, const CrashModel& model);

}  // namespace voxa::powerloss
