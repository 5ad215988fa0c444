// A file system in memory that keeps across a power cut only what was flushed, for the crash
// tests of the client folder: it serves a copy of a folder over FUSE and, when it is told to stop
// (SIGTERM), writes out the state that a disk would hold after losing its power at that moment.
//
//   flush_only_fs <image folder> <mount point> <output folder>
//
// It prints "ready" on its standard output once mounted. What survives, file by file:
// - a file's content, size and times: as they were at the file's last fsync (a file never
//   flushed is empty);
// - the entries of a folder (creations, removals, renames): those made durable by an fsync of
//   that folder. A rename is one change of both folders: it becomes durable, on both sides,
//   with an fsync of either, and so does every earlier pending change of the same file or
//   folder. A folder's own entry lives in its parent: a folder that was made but whose parent
//   was never flushed is gone, with everything in it.
// This is weaker than any journaling file system (which writes changes in order) and about
// what POSIX promises, so a program that survives it does not rely on the file system's luck.
// FLUSH_ONLY_FS_TRACE=1 prints every change and flush on standard error.

#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Under AddressSanitizer: libfuse now and then keeps one allocation of its own past its
// teardown (a request cut short by the stop signal); that is not this program's to report.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

namespace fs = std::filesystem;
using Ino = std::uint64_t;
constexpr Ino kRoot = 1;

struct Node {
  bool folder = false;
  std::string data;                    // a file's content
  std::map<std::string, Ino> entries;  // a folder's entries
  mode_t mode = 0644;
  timespec mtime{};
  unsigned links = 0;
  unsigned open = 0;
};

struct DurableFile {
  std::string data;
  timespec mtime{};
  mode_t mode = 0644;
};

// One change of folder entries that is not yet on the disk.
struct Change {
  enum Kind { add, remove, move } kind;
  Ino folder;
  std::string name;
  Ino node;
  Ino to_folder = 0;  // move
  std::string to_name;
};

struct State {
  std::map<Ino, Node> nodes;
  Ino next = kRoot + 1;
  std::map<Ino, std::map<std::string, Ino>> durable_entries;  // of every folder
  std::map<Ino, DurableFile> durable_files;
  std::vector<Change> pending;
  bool trace = false;
};

State g;

timespec now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

void trace(const std::string& text) {
  if (g.trace) std::fprintf(stderr, "flush_only_fs: %s\n", text.c_str());
}

// The node at a path of the current tree, 0 when there is none; -ENOTDIR/-ENOENT in `error`.
Ino resolve(const char* path, int* error = nullptr) {
  Ino at = kRoot;
  std::string_view rest(path);
  while (!rest.empty()) {
    if (rest.front() == '/') {
      rest.remove_prefix(1);
      continue;
    }
    std::size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    Node& node = g.nodes.at(at);
    if (!node.folder) {
      if (error) *error = -ENOTDIR;
      return 0;
    }
    auto found = node.entries.find(name);
    if (found == node.entries.end()) {
      if (error) *error = -ENOENT;
      return 0;
    }
    at = found->second;
  }
  return at;
}

// The folder holding the last component of `path`, and that component.
int parent_of(const char* path, Ino& folder, std::string& name) {
  std::string text(path);
  std::size_t slash = text.rfind('/');
  name = text.substr(slash + 1);
  std::string parent = slash == 0 ? "/" : text.substr(0, slash);
  int error = -ENOENT;
  folder = resolve(parent.c_str(), &error);
  if (folder == 0) return error;
  if (!g.nodes.at(folder).folder) return -ENOTDIR;
  return 0;
}

Ino make_node(bool folder, mode_t mode) {
  Ino ino = g.next++;
  Node& node = g.nodes[ino];
  node.folder = folder;
  node.mode = mode & 07777;
  node.mtime = now();
  return ino;
}

void fill_stat(Ino ino, struct stat* st) {
  const Node& node = g.nodes.at(ino);
  std::memset(st, 0, sizeof *st);
  st->st_ino = ino;
  st->st_mode = (node.folder ? S_IFDIR : S_IFREG) | node.mode;
  st->st_nlink = node.folder ? 2 : node.links;
  st->st_size = node.folder ? 0 : static_cast<off_t>(node.data.size());
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_blksize = 4096;
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_mtim = node.mtime;
  st->st_ctim = node.mtime;
  st->st_atim = node.mtime;
}

bool touches(const Change& change, Ino folder) {
  return change.folder == folder || (change.kind == Change::move && change.to_folder == folder);
}

void apply_durably(const Change& change) {
  auto& from = g.durable_entries[change.folder];
  auto found = from.find(change.name);
  switch (change.kind) {
    case Change::add: from[change.name] = change.node; break;
    case Change::remove:
      if (found != from.end() && found->second == change.node) from.erase(found);
      break;
    case Change::move:
      if (found != from.end() && found->second == change.node) from.erase(found);
      g.durable_entries[change.to_folder][change.to_name] = change.node;
      break;
  }
}

// fsync of a folder: its pending changes, and every earlier change of the nodes they move.
void flush_folder(Ino folder) {
  std::vector<bool> chosen(g.pending.size(), false);
  std::set<Ino> moved;
  for (std::size_t i = g.pending.size(); i-- > 0;) {
    const Change& change = g.pending[i];
    if (touches(change, folder) || moved.contains(change.node)) {
      chosen[i] = true;
      moved.insert(change.node);
    }
  }
  std::vector<Change> left;
  for (std::size_t i = 0; i < g.pending.size(); ++i) {
    if (chosen[i])
      apply_durably(g.pending[i]);
    else
      left.push_back(std::move(g.pending[i]));
  }
  trace("fsync folder " + std::to_string(folder) + ": " + std::to_string(g.pending.size() - left.size()) +
        " changes durable, " + std::to_string(left.size()) + " pending");
  g.pending = std::move(left);
}

void record(Change change) {
  trace("change " + std::to_string(change.kind) + " " + std::to_string(change.folder) + "/" + change.name +
        (change.kind == Change::move ? " -> " + std::to_string(change.to_folder) + "/" + change.to_name : ""));
  g.pending.push_back(std::move(change));
}

void forget_if_unused(Ino ino) {
  auto found = g.nodes.find(ino);
  if (found != g.nodes.end() && !found->second.folder && found->second.links == 0 && found->second.open == 0)
    g.nodes.erase(found);
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  int error = -ENOENT;
  Ino ino = fi ? fi->fh : resolve(path, &error);
  if (ino == 0 || !g.nodes.contains(ino)) return error;
  fill_stat(ino, st);
  return 0;
}

int op_opendir(const char* path, struct fuse_file_info* fi) {
  int error = -ENOENT;
  Ino ino = resolve(path, &error);
  if (ino == 0) return error;
  if (!g.nodes.at(ino).folder) return -ENOTDIR;
  fi->fh = ino;
  return 0;
}

int op_readdir(const char*, void* buffer, fuse_fill_dir_t filler, off_t, struct fuse_file_info* fi,
               enum fuse_readdir_flags) {
  const Node& node = g.nodes.at(fi->fh);
  struct stat st;
  fill_stat(fi->fh, &st);
  filler(buffer, ".", &st, 0, FUSE_FILL_DIR_PLUS);
  filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& [name, ino] : node.entries) {
    fill_stat(ino, &st);
    filler(buffer, name.c_str(), &st, 0, FUSE_FILL_DIR_PLUS);
  }
  return 0;
}

int op_fsyncdir(const char*, int, struct fuse_file_info* fi) {
  flush_folder(fi->fh);
  return 0;
}

int op_open(const char* path, struct fuse_file_info* fi) {
  int error = -ENOENT;
  Ino ino = resolve(path, &error);
  if (ino == 0) return error;
  Node& node = g.nodes.at(ino);
  if (node.folder) return -EISDIR;
  if (fi->flags & O_TRUNC) {
    node.data.clear();
    node.mtime = now();
  }
  ++node.open;
  fi->fh = ino;
  fi->direct_io = 1;
  return 0;
}

int op_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  Ino folder;
  std::string name;
  if (int error = parent_of(path, folder, name); error != 0) return error;
  if (g.nodes.at(folder).entries.contains(name)) return -EEXIST;
  Ino ino = make_node(false, mode);
  g.nodes.at(folder).entries[name] = ino;
  g.nodes.at(ino).links = 1;
  g.nodes.at(ino).open = 1;
  g.nodes.at(folder).mtime = now();
  record({Change::add, folder, name, ino});
  fi->fh = ino;
  fi->direct_io = 1;
  return 0;
}

int op_release(const char*, struct fuse_file_info* fi) {
  auto found = g.nodes.find(fi->fh);
  if (found != g.nodes.end() && found->second.open > 0) --found->second.open;
  forget_if_unused(fi->fh);
  return 0;
}

int op_read(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  const std::string& data = g.nodes.at(fi->fh).data;
  if (offset < 0 || static_cast<std::size_t>(offset) >= data.size()) return 0;
  std::size_t n = std::min(size, data.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, data.data() + offset, n);
  return static_cast<int>(n);
}

int op_write(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  Node& node = g.nodes.at(fi->fh);
  std::size_t end = static_cast<std::size_t>(offset) + size;
  if (node.data.size() < end) node.data.resize(end, '\0');
  std::memcpy(node.data.data() + offset, buffer, size);
  node.mtime = now();
  return static_cast<int>(size);
}

int op_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  int error = -ENOENT;
  Ino ino = fi ? fi->fh : resolve(path, &error);
  if (ino == 0) return error;
  Node& node = g.nodes.at(ino);
  if (node.folder) return -EISDIR;
  node.data.resize(static_cast<std::size_t>(size), '\0');
  node.mtime = now();
  return 0;
}

int op_fsync(const char*, int, struct fuse_file_info* fi) {
  const Node& node = g.nodes.at(fi->fh);
  g.durable_files[fi->fh] = {node.data, node.mtime, node.mode};
  trace("fsync file " + std::to_string(fi->fh) + " (" + std::to_string(node.data.size()) + " bytes)");
  return 0;
}

int op_mkdir(const char* path, mode_t mode) {
  Ino folder;
  std::string name;
  if (int error = parent_of(path, folder, name); error != 0) return error;
  if (g.nodes.at(folder).entries.contains(name)) return -EEXIST;
  Ino ino = make_node(true, mode);
  g.nodes.at(folder).entries[name] = ino;
  g.nodes.at(folder).mtime = now();
  record({Change::add, folder, name, ino});
  return 0;
}

int remove_entry(const char* path, bool want_folder) {
  Ino folder;
  std::string name;
  if (int error = parent_of(path, folder, name); error != 0) return error;
  auto& entries = g.nodes.at(folder).entries;
  auto found = entries.find(name);
  if (found == entries.end()) return -ENOENT;
  Ino ino = found->second;
  Node& node = g.nodes.at(ino);
  if (want_folder && !node.folder) return -ENOTDIR;
  if (!want_folder && node.folder) return -EISDIR;
  if (want_folder && !node.entries.empty()) return -ENOTEMPTY;
  entries.erase(found);
  g.nodes.at(folder).mtime = now();
  if (!node.folder) --node.links;
  record({Change::remove, folder, name, ino});
  forget_if_unused(ino);
  return 0;
}

int op_unlink(const char* path) { return remove_entry(path, false); }
int op_rmdir(const char* path) { return remove_entry(path, true); }

int op_rename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~RENAME_NOREPLACE) return -EINVAL;
  Ino from_folder, to_folder;
  std::string from_name, to_name;
  if (int error = parent_of(from, from_folder, from_name); error != 0) return error;
  if (int error = parent_of(to, to_folder, to_name); error != 0) return error;
  auto& source = g.nodes.at(from_folder).entries;
  auto moving = source.find(from_name);
  if (moving == source.end()) return -ENOENT;
  Ino ino = moving->second;
  auto& target = g.nodes.at(to_folder).entries;
  auto there = target.find(to_name);
  if (there != target.end()) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (there->second == ino) return 0;
    Node& old = g.nodes.at(there->second);
    const bool moving_folder = g.nodes.at(ino).folder;
    if (old.folder && !moving_folder) return -EISDIR;
    if (!old.folder && moving_folder) return -ENOTDIR;
    if (old.folder && !old.entries.empty()) return -ENOTEMPTY;
    Ino replaced = there->second;
    if (!old.folder) --old.links;
    target.erase(there);
    forget_if_unused(replaced);
  }
  g.nodes.at(from_folder).entries.erase(from_name);
  g.nodes.at(to_folder).entries[to_name] = ino;
  g.nodes.at(from_folder).mtime = g.nodes.at(to_folder).mtime = now();
  record({Change::move, from_folder, from_name, ino, to_folder, to_name});
  return 0;
}

int op_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  int error = -ENOENT;
  Ino ino = fi ? fi->fh : resolve(path, &error);
  if (ino == 0) return error;
  if (tv == nullptr || tv[1].tv_nsec == UTIME_NOW)
    g.nodes.at(ino).mtime = now();
  else if (tv[1].tv_nsec != UTIME_OMIT)
    g.nodes.at(ino).mtime = tv[1];
  return 0;
}

int op_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  int error = -ENOENT;
  Ino ino = fi ? fi->fh : resolve(path, &error);
  if (ino == 0) return error;
  g.nodes.at(ino).mode = mode & 07777;
  return 0;
}

int op_chown(const char*, uid_t, gid_t, struct fuse_file_info*) { return 0; }

int op_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  st->f_blocks = st->f_bfree = st->f_bavail = 1 << 24;
  st->f_files = st->f_ffree = 1 << 20;
  st->f_namemax = 255;
  return 0;
}

void* op_init(struct fuse_conn_info*, struct fuse_config* config) {
  config->use_ino = 1;
  config->nullpath_ok = 1;
  config->hard_remove = 1;  // no ".fuse_hidden" files for removed files still open
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  return nullptr;
}

void load(const fs::path& folder, Ino ino) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const std::string name = entry.path().filename();
    if (S_ISDIR(st.st_mode)) {
      Ino child = make_node(true, st.st_mode);
      g.nodes.at(child).mtime = st.st_mtim;
      g.nodes.at(ino).entries[name] = child;
      g.durable_entries[ino][name] = child;
      g.durable_entries[child];
      load(entry.path(), child);
    } else if (S_ISREG(st.st_mode)) {
      Ino child = make_node(false, st.st_mode);
      Node& node = g.nodes.at(child);
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      node.data = std::move(bytes).str();
      node.mtime = st.st_mtim;
      node.links = 1;
      g.nodes.at(ino).entries[name] = child;
      g.durable_entries[ino][name] = child;
      g.durable_files[child] = {node.data, node.mtime, node.mode};
    }
  }
}

void dump(const fs::path& folder, Ino ino, std::set<Ino>& seen) {
  fs::create_directories(folder);
  for (const auto& [name, child] : g.durable_entries[ino]) {
    if (!seen.insert(child).second) continue;
    const fs::path path = folder / name;
    auto node = g.nodes.find(child);
    const bool is_folder = g.durable_entries.contains(child) || (node != g.nodes.end() && node->second.folder);
    if (is_folder) {
      dump(path, child, seen);
      continue;
    }
    const DurableFile kept = g.durable_files.contains(child) ? g.durable_files.at(child) : DurableFile{{}, now(), 0644};
    std::ofstream(path, std::ios::binary) << kept.data;
    ::chmod(path.c_str(), kept.mode);
    const timespec times[2] = {kept.mtime, kept.mtime};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: flush_only_fs <image folder> <mount point> <output folder>\n");
    return 2;
  }
  g.trace = std::getenv("FLUSH_ONLY_FS_TRACE") != nullptr;
  g.nodes[kRoot].folder = true;
  g.nodes[kRoot].mode = 0755;
  g.durable_entries[kRoot];
  load(argv[1], kRoot);

  fuse_operations ops{};
  ops.getattr = op_getattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.fsyncdir = op_fsyncdir;
  ops.open = op_open;
  ops.create = op_create;
  ops.release = op_release;
  ops.read = op_read;
  ops.write = op_write;
  ops.truncate = op_truncate;
  ops.fsync = op_fsync;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.utimens = op_utimens;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.statfs = op_statfs;
  ops.init = op_init;

  char program[] = "flush_only_fs";
  char option[] = "-o";
  char names[] = "fsname=flush_only_fs,subtype=flush_only";
  char* fuse_argv[] = {program, option, names};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (f == nullptr || fuse_mount(f, argv[2]) != 0) {
    std::fprintf(stderr, "flush_only_fs: cannot mount %s\n", argv[2]);
    return 3;
  }
  fuse_session* session = fuse_get_session(f);
  fuse_set_signal_handlers(session);
  std::printf("ready\n");
  std::fflush(stdout);
  int looped = fuse_loop(f);
  fuse_remove_signal_handlers(session);
  fuse_unmount(f);
  fuse_destroy(f);

  // The power is gone: what the disk holds now.
  std::set<Ino> seen{kRoot};
  fs::remove_all(argv[3]);
  dump(argv[3], kRoot, seen);
  return looped < 0 ? 1 : 0;
}
