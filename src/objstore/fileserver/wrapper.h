// Wrapper: an object store in front of another (Data) that reads keys as file paths and keeps
// in every directory an index document (Index, "index.json") listing the directory's entries and
// an HTML view of it (View, "index.html").
//
// Reading a directory key ("/a/") reads its view, and a key that names no object but a
// directory ("/a") reads that directory's view too (a view that could not be loaded without
// waiting fails with that error: objstore::IsWouldWait). Writing to a directory key, an index or a
// view is refused. After every store or delete the indexes of all directories above the key are
// brought up to date by an update task, the only writer of index documents and views, which
// takes its work from the Updates queue: with each entry, every one queued behind it, so that a
// directory is rewritten once for all of them, leaving its documents as the updates one after
// another would; a store or delete returns once its update is over. An entry may carry many
// keys (a reindex of a whole tree), which go together the same way. The task keeps the
// documents it wrote last decoded, and reads one again only when it changed meanwhile.
//
//   fileserver::Wrapper w;
//   w.Data = store; w.Separator = "/"; w.Index = "index.json"; w.View = "index.html";
//   w.Updates = base::Chan<fileserver::Update>(500);
//   if (auto st = w.Start(fileserver::Render); !st) ...
//   ...
//   w.Close();  // the update tasks end after their current update, and are joined
//
// Keys are normalised first: runs of separators become one, a separator is put in front, and
// nothing else changes ("." and ".." are ordinary segments here). The directory of a key is the
// key up to and including its last separator.
//
// Thread safety: Load, Store and Reindex may be called from any number of threads once Start has
// returned; the fields must not change after Start. Copies share the update tasks and the queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "logutil/logger.h"
#include "objstore/fileserver/index.h"
#include "objstore/objstore.h"

namespace fileserver {

class IndexCache;

// One entry of the update queue.
struct Update {
  // The key to bring up to date, as the caller gave it.
  std::string Path;
  // Receives one value once the update is over; absent when nobody waits.
  std::optional<base::Chan<bool>> Done;
  // Keys brought up to date after Path, in this order, as if each were an update of its own
  // queued right behind it (a reindex of many keys hands them over a chunk at a time).
  std::vector<std::string> More;
};

// Turns an index into a readable stream of its view.
using Renderer = std::function<std::unique_ptr<base::Reader>(std::shared_ptr<const Index>)>;

class Wrapper : public objstore::Interface {
 public:
  Wrapper();

  std::shared_ptr<objstore::Interface> Data;
  std::string Separator;
  std::string Index;
  std::string View;
  std::optional<base::Chan<Update>> Updates;
  // Where the update task reports a write of an index document or view that failed ("index
  // write error", with the key and the error); none when absent.
  logutil::FieldLoggerPtr Logger;
  // Called by an update task that has had nothing to do for a second after updates, on its
  // thread (a program gives back memory that a burst of stores left free); none when absent.
  std::function<void()> Idle;

  // Checks the fields and starts one update task (on a thread of its own) on the queue. Without
  // a renderer no views are written. Errors: "fileserver.Wrapper.Start nil data", "... empty
  // separator", "... empty index", "... empty view", "... nil updates".
  base::Status Start(Renderer renderer);
  // Ends the update tasks: each finishes or abandons its current update (their scopes end),
  // releases the waiters of what is still queued, and is joined. Later Reindex calls fail.
  // Idempotent.
  void Close();

  std::string Normalise(std::string_view key) const;
  // A directory key, or one whose last segment is Index or View. A key without a separator
  // stops the process.
  bool Reserved(std::string_view key) const;
  // The directory keys above a normalised file key, deepest first. A key that ends with the
  // separator, holds two in a row or holds none stops the process.
  std::vector<std::string> Dirs(std::string_view key) const;

  base::Result<objstore::ObjectPtr> Load(const base::Context& ctx, std::string_view key) override;
  // Refuses reserved keys ("fileserver.Wrapper.Store reserved key: " and the normalised key),
  // stores into Data and waits for the update of the key's directories. A store that Data
  // reports as made although the store as a whole failed (objstore::IsStored) is indexed too;
  // its error is still returned.
  base::Status Store(const base::Context& ctx, std::string_view key,
                     base::Reader* content) override;
  // Queues an update of the key's directories and, unless no_wait, waits until it is over.
  // *queued (when given) tells whether it was queued. Refuses reserved keys
  // ("fileserver.Wrapper.Reindex reserved key: " and the key); an ended scope is its error.
  base::Status Reindex(const base::Context& ctx, std::string_view key, bool no_wait,
                       bool* queued = nullptr);
  // Queues one update of the directories of all the keys, which leaves every document as their
  // updates one after another in this order would, and waits until it is over: each directory
  // is rewritten once for all of them. The keys are held until then, so a caller with very many
  // hands them over a bounded number at a time. Refuses reserved keys, queuing nothing
  // ("fileserver.Wrapper.Reindex reserved key: " and the first such key); an ended scope is its
  // error.
  base::Status Reindex(const base::Context& ctx, const std::vector<std::string>& keys);

  struct Tasks;

 private:
  // What the update task carries from one directory to the next.
  struct Entry {
    std::string name;
    int64_t size = 0;
    int64_t modified = 0;
    bool present = false;
  };
  // An entry that reached a directory, with the place of its update in the queue.
  struct Reached {
    size_t order = 0;
    Entry entry;
  };

  // Puts u on the queue (then *queued, when given, is true) and waits for its end when it has
  // a completion signal.
  base::Status Queue(const base::Context& ctx, Update u, bool* queued);
  void Run(Renderer renderer);
  // Examine and DirectoryStep work under scopes of their own below batch, the scope of one
  // batch of updates.
  bool Examine(const base::Context& batch, const std::string& key, Entry& entry);
  void Apply(const std::vector<Update>& batch, const Renderer& renderer, IndexCache& cache);
  std::vector<Reached> DirectoryStep(const base::Context& batch, const std::string& dir,
                                     std::vector<Reached>& reached, const Renderer& renderer,
                                     IndexCache& cache);
  // The steps of DirectoryStep.
  std::shared_ptr<fileserver::Index> LoadIndex(const base::Context& ctx, const std::string& dir,
                                               IndexCache& cache, bool& tagged);
  std::vector<Reached> ApplyEntries(const std::string& dir, std::vector<Reached>& reached,
                                    fileserver::Index& index) const;
  bool WriteDocuments(const base::Context& ctx, const std::string& dir,
                      std::shared_ptr<fileserver::Index> index, const Renderer& renderer,
                      bool tagged, IndexCache& cache);
  bool RemoveDocuments(const base::Context& ctx, const std::string& dir);
  base::Status WriteLogged(const base::Context& ctx, const std::string& key, base::Reader* content);

  std::shared_ptr<Tasks> tasks_;
};

}  // namespace fileserver
