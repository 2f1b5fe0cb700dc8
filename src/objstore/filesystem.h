// FileSystem: the store of objects as files below a root directory. A key is joined to the
// root and cleaned lexically; keys that leave the root, empty keys and keys holding a NUL byte
// are refused. A store writes a temporary file beside the target, syncs it to the disk, renames
// it into place and syncs the folder, so that a failed store, a crash or a power loss leaves the
// previous object whole or the new one, never an empty or cut file.
//
// Thread safety: safe for concurrent use; two concurrent stores of one key leave one of the two
// contents whole. Objects it loads serve one caller at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "objstore/objstore.h"

namespace objstore {

class FileSystem : public Interface {
 public:
  FileSystem() = default;
  FileSystem(std::string root_path, uint32_t file_mode)
      : RootPath(std::move(root_path)), FileMode(file_mode) {}

  // The directory that holds the objects; it must exist and be a directory.
  std::string RootPath;
  // Permissions of the directories and files it creates, before the umask; 0 means 0777.
  uint32_t FileMode = 0;
  // False: Load refuses a symbolic link too, as a file that is not regular. For stores whose
  // files come only from Store.
  bool FollowLinks = true;

  // Opens the key's file; a missing file or a directory is not found. Only a regular file is
  // an object: it opens without waiting for a writer (a named pipe) and refuses every other
  // kind of file (a pipe, a socket, a device) with the error "open <path>: not a regular file".
  // The object has the file's modification time and both entity tags, no content type or
  // disposition.
  base::Result<ObjectPtr> Load(const base::Context& ctx, std::string_view key) override;
  // With content: creates missing parent directories and replaces the file with the content;
  // answers once the content and its name are on the disk. A key whose file name or folder
  // names, or whose path, are longer than the root's file system takes is refused before any
  // directory is made, as the mkdir of the first folder or the rename of the file would refuse
  // it ("mkdir <path>: file name too long"). The directories are opened one below the other,
  // each from the one above (so that links are followed as an open of the path follows them),
  // and made where missing. A store that fails removes the directories it made, as far as they
  // are empty and no other store under way has them on its path, however its path reaches them
  // (the last of those to fail removes them); one that succeeds makes the names of those on its
  // path durable in the directories above them.
  // Without: removes the file, or the directory when it is empty; a missing one is no error. A
  // key that ends with "/" names a directory: only a real empty directory is removed, never a
  // link or a file of that name.
  // In a scope of WithFolderCache, the directories are opened from those the scope keeps.
  base::Status Store(const base::Context& ctx, std::string_view key,
                     base::Reader* content) override;

  // The file path of a key, after the checks every operation makes.
  base::Result<std::string> Path(std::string_view key) const;

  // Removes the temporary files that writes cut off (a process killed mid-write) left directly
  // in the root: regular files named as Store names them. Only for a store that no other process
  // writes meanwhile. Returns how many were removed, or the first failure.
  base::Result<size_t> RemoveTemporaries() const;
};

// A scope in which the loads, stores and deletes of a FileSystem keep the directories they open
// and open those that follow from them: a directory kept, the one above a kept one (through
// "..", where the kept one's path names no link there), or one below it, each with one call,
// where a path would be walked from the root again. For one piece of work that goes from a
// directory to the next, as the update of a key's indexes goes up its path, so that each costs
// the same however deep it lies. What it keeps stands for the tree as it was when first opened
// in the scope, as changed by the scope's own calls (a link one of them removes or replaces ends
// all it keeps). A store into a kept directory makes none and takes no hold of another store's
// new directories: for documents written beside objects whose stores made their directories
// durable. A few directories are kept open at a time, until the scope ends.
base::Context WithFolderCache(const base::Context& ctx);

// True for the names of the temporary files a store writes beside its target while it runs
// (".<name>.tmp-<16 hexadecimal digits>", <name> up to 100 letters, digits and "_"). Such a file
// is no object: a listing skips it, and one left behind by a crash may be removed.
bool IsTempFileName(std::string_view name);

namespace internal {

// path cleaned lexically: repeated "/" collapsed, "." and ".." resolved, no trailing "/".
// An empty path is ".".
std::string CleanPath(std::string_view path);
// The text a file's weak entity tag is the MD5 digest of.
std::string WeakTagInput(std::string_view base_name, int64_t size, uint32_t mode, int64_t mtime_ns,
                         bool is_dir);
// The mode number of the weak tag: the permission bits in the low nine bits and one flag bit
// per file type and special bit (directory 1<<31, symbolic link 1<<27, device 1<<26, named pipe
// 1<<25, socket 1<<24, set-user-id 1<<23, set-group-id 1<<22, character device 1<<21 besides
// the device bit, sticky 1<<20); a regular file has no type bit.
uint32_t PortableMode(uint32_t st_mode);
// MD5 of data as 32 lower-case hexadecimal digits.
std::string MD5Hex(std::string_view data);
// Strong tags are not computed for files larger than this.
inline constexpr int64_t kMaxStrongETagSize = int64_t{1} << 29;
// A load that must not wait digests files up to this size itself; a larger file's load waits
// (fails so) until its tag is known.
inline constexpr int64_t kQuickDigestSize = int64_t{256} << 10;
// A key's characters for a temporary file name: every run of characters other than ASCII
// letters and digits becomes one "_", capped at max_len characters.
std::string TempNamePart(std::string_view key, size_t max_len);

}  // namespace internal

}  // namespace objstore
