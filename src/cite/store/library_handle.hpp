#pragma once
// One command's hold on a library: the lock that keeps other commands out,
// the identities of its entries (read once, kept up to date as the command
// files entries) and its index (opened once). Every path that files new
// entries works through one handle, so a command that files thousands of
// entries reads the library once and opens the index once.

#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "cite/error.hpp"
#include "cite/store/citekey.hpp"
#include "cite/store/index.hpp"
#include "cite/library/entry.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::cite {

// Whether more batches of the same hold follow the one filed.
enum class BatchTurn { more_follow, last };

class LibraryHandle {
 public:
  // Creates entries/, pdfs/, supplements/ and embeddings/ when missing, then
  // takes the library's lock without waiting: LibraryLocked when another
  // command holds it, Io when the directories or the lock file cannot be
  // made. The root is kept as given.
  static CiteResult<LibraryHandle> open(const std::filesystem::path& root);

  LibraryHandle(LibraryHandle&&) noexcept;
  LibraryHandle& operator=(LibraryHandle&&) noexcept;
  ~LibraryHandle();

  const std::filesystem::path& root() const { return root_; }

  // The entries' identities, answered from the index, which the first call
  // brings up to date (IdentityMap::load_from_index).
  CiteResult<IdentityMap*> identities();
  // Lets the identities go, for a command done filing entries that goes on
  // to whole-library work (a reindex) on a large library; the next call of
  // identities() brings the index up to date again.
  void release_identities();

  // The index, opened (and created) on first use.
  CiteResult<Index*> index();

  // Brings the index in line with the entry files (reindex_library) through
  // the held connection; the report names the entry files passed over.
  CiteResult<ReindexReport> reindex(ReindexScope scope = ReindexScope::Changed);

  // Runs `write`, which writes or removes the entry files of `keys` and of
  // the entries it remembers or forgets in identities(), and no other, and
  // returns what it returns. The handle keeps those keys for
  // reindex_written, and looks at the entry directory's stamp before and
  // after: a change between two writes that none of them made (another
  // program's, or a write of this command made outside this call) leaves
  // the written keys unknown, and the close reads every changed file.
  template <typename Write>
  auto writing(std::vector<std::string> keys, Write&& write) {
    before_writing();
    auto result = std::forward<Write>(write)();
    after_writing(std::move(keys));
    return result;
  }

  // Holds the index in one transaction until release_index(), so that the
  // look-ups of an import take the database's lock once rather than once
  // each, and the rows of all its batches are committed once. Only once
  // identities() answers; when the hold cannot be taken each look-up takes
  // its own.
  void hold_index();
  // Ends the hold, committing the rows file_batch() put in. When they make
  // the index answer for every entry file (the command wrote no other, and
  // no other program changed the directory), the close's work for them goes
  // into the same commit: the settled stamps and the directory's stamp, so
  // reindex_written has nothing left to write for them. When the commit
  // fails those rows are gone: the identities and the close then start again
  // from the entry files.
  void release_index();

  // Files a batch of new entries: writes `files` (the files of `entries`, in
  // the same order) with one sync, then puts the rows of those written into
  // the index from `entries` themselves, in the transaction of hold_index()
  // when there is one (committed when the hold ends), else in one of their
  // own; in a hold, once the files are written and stamped, while the next
  // batch's files are written or as the hold ends, so each row is written
  // once, with its file's stamp. The identities answer for those entries
  // from their rows from then on; the close reads none of their files. Rows only ever follow their
  // files: a kill before the commit leaves entry files without rows, which
  // the next command reads. When the rows cannot be put in, the close reads
  // those files as it reads the files written through writing(). Returns
  // what the batch write did.
  // With `staged`, the files' temporaries were written ahead
  // (fs::write_batch_temporary, one for each of `files`, in order), after
  // a call of staging_batch(): only their sync and renames are left.
  // The hold's last batch (`turn` last) has no next batch to go beside: its
  // rows go in while its own files are written, without stamps (one taken
  // right after the write has not settled by the commit, which would take
  // it back); those that have settled by the end of the hold get them in
  // its commit (release_index), or else in the close. The rows of a file
  // that was not written are taken out again before the call returns, or
  // when that fails, the hold ends without its commit.
  fs::BatchWriteResult file_batch(std::vector<Entry> entries, const std::vector<fs::BatchFile>& files,
                                  std::vector<fs::StagedFile> staged = {}, BatchTurn turn = BatchTurn::more_follow);
  // The same in two steps: begin_batch() files the batch as file_batch()
  // does, except that in a hold with more batches to follow it returns once
  // the rows of the batch before it are in and its own rows are worked out,
  // and the batch's sync and renames go on beside the caller's next
  // look-ups. settle_batch() waits for them and returns what the write did;
  // none when no batch was begun since the last. One batch is in flight at
  // a time: a caller settles it before it begins the next (begin_batch
  // settles one left in flight, and its result is then not seen). Until it
  // is settled, its entries are remembered by the identities, but their
  // files may not be in place yet, and some may never be.
  void begin_batch(std::vector<Entry> entries, std::vector<fs::BatchFile> files,
                   std::vector<fs::StagedFile> staged = {}, BatchTurn turn = BatchTurn::more_follow);
  std::optional<fs::BatchWriteResult> settle_batch();
  // Called before the first temporary of a batch is written ahead of its
  // file_batch(), since what it writes changes the entry directory. While
  // a batch is in flight the directory is this command's to change already,
  // and is looked at again once that batch is settled.
  void staging_batch();

  // The close of a command that wrote entries: when the handle knows every
  // entry file the command wrote (each write went through writing(), and
  // the entry directory changed by nothing else since the index last
  // answered for it), the rows of those files alone are brought in line
  // (reindex_entries) and the directory's stamp is recorded, so the next
  // filing command reads no entry file either; else every changed file is
  // read, as reindex() does. A change another program makes within the
  // same tick of the file system's clock as this command's last write, or
  // as its first look at the directory (a few milliseconds), is not told
  // apart from that write: such a file
  // is read by the next `cite list`, `cite status` or `cite reindex`,
  // like an entry file edited in place.
  CiteResult<ReindexReport> reindex_written();

 private:
  LibraryHandle(std::filesystem::path root, fs::FileLock lock);
  void before_writing();
  void after_writing(std::vector<std::string> keys);
  // after_writing() without the identities' changes: a batch filed in a
  // hold is remembered by them until its rows are in.
  void after_filing(std::span<const std::string> keys);
  // The keys whose files the close reads, when it can know them.
  void leave_to_close(std::span<const std::string> keys);
  // The entries the identities have remembered or forgotten, into written_.
  void note_identity_writes();
  // Puts in the rows of due_; when they fail, the close reads their files.
  void put_due_rows();
  // The close's work for the rows filed so far, in the hold before it
  // commits, when they make the index answer for every entry file: true
  // when done, and the close then has nothing left to commit for them.
  // `to_settle` are the hold's rows whose stamps were taken back.
  bool close_in_hold(const std::vector<std::pair<std::string, std::string>>& to_settle);

  std::filesystem::path root_;
  fs::FileLock lock_;
  // On the heap, so the identities (which look entries up through it) keep
  // it when the handle moves; declared first, so it is closed after them.
  std::unique_ptr<Index> index_;
  IdentityMap identities_;
  bool identities_loaded_ = false;
  // The entry directory's stamp at which the index held every entry file
  // but those of written_; none while that is not known.
  std::optional<std::string> in_step_at_;
  std::set<std::string> written_;
  // The entries file_batch() put into the index from memory whose rows
  // hold no file stamp yet, with the stamp each file had right after its
  // write, until the close.
  std::vector<std::pair<std::string, std::string>> filed_;
  // The same for the rows put in within the hold, until it commits.
  std::vector<std::pair<std::string, std::string>> uncommitted_;
  // Those of them put in without their stamps (the hold's last batch).
  std::vector<std::pair<std::string, std::string>> unstamped_;
  // The hold's last batch, whose files are written and whose rows are not
  // in yet: the first `count` of its entries, with their rows' texts and
  // the stamps their files had right after the write.
  struct DueRows {
    std::vector<Entry> entries;
    FiledRows rows;
    std::vector<std::string> stamps;
    std::size_t count = 0;
  };
  std::optional<DueRows> due_;
  // A batch begun and not yet settled (begin_batch), with what its write
  // did once known; on the heap, where its writer thread finds it.
  struct Filing;
  std::unique_ptr<Filing> filing_;
  bool wrote_ = false;  // writing() or file_batch() was called
  // The transaction of hold_index(); declared after the index, so it ends
  // before the connection closes.
  std::unique_ptr<sqlite::Transaction> held_;
  // The hold holds rows it could not take out again, of files that were
  // not written: it ends without its commit.
  bool hold_lost_ = false;
};

}  // namespace tamrow::cite
