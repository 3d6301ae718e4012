#include "cite/store/library_handle.hpp"

#include "base/text.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace tamrow::cite {

LibraryHandle::LibraryHandle(std::filesystem::path root, fs::FileLock lock)
    : root_(std::move(root)), lock_(std::move(lock)), identities_(root_) {}

namespace {

// "pid 4242: tamrow cite verify --all", the command line cut at 200 bytes.
std::string holder_line() {
  std::string command;
  if (auto raw = fs::read_file("/proc/self/cmdline")) {
    for (char c : *raw) command += c == '\0' ? ' ' : c;
    while (!command.empty() && command.back() == ' ') command.pop_back();
  }
  if (command.size() > 200) command = command.substr(0, 200) + "...";
  // The program's own path is long and says little: its name is enough.
  const auto slash = command.rfind('/', command.find(' '));
  if (slash != std::string::npos) command.erase(0, slash + 1);
  return command.empty() ? fmt::format("pid {}", ::getpid()) : fmt::format("pid {}: {}", ::getpid(), command);
}

// The holder writes who it is into the lock file it holds, so a refused
// command can name it. A failure here costs only that name. The line goes
// over the last holder's and what is left of that is cut off after it
// (a reader takes the first line): a file first cut to nothing would be
// written to disk when closed, which ext4 does for a file rewritten in
// place, on every command that takes the lock.
void record_holder(const fs::FileLock& lock) {
  const std::string line = holder_line() + "\n";
  if (::pwrite(lock.fd(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) return;
  (void)!::ftruncate(lock.fd(), static_cast<off_t>(line.size()));
}

std::string read_holder(const std::filesystem::path& lock_file) {
  auto text = fs::read_file(lock_file);
  if (!text) return {};
  std::string line = text->substr(0, text->find('\n'));
  if (line.size() > 260 || !text::is_valid_utf8(line)) return {};
  return line;
}

}  // namespace

CiteResult<LibraryHandle> LibraryHandle::open(const std::filesystem::path& root) {
  // A library in the data root is the user's alone, or it is not opened.
  if (auto held = paths::hold_data_dir(root, paths::DataUse::Write); !held)
    return cite_fail(CiteError::io(held.error()));
  for (const char* sub : {"entries", "pdfs", "supplements", "embeddings"}) {
    // Private whatever the umask, and so is a data root made on the way.
    if (auto made = fs::create_private_dirs(root / sub); !made) return cite_fail(CiteError::io(made.error()));
  }
  auto attempt = fs::try_lock_exclusive(root / ".lock", 0644);
  if (!attempt) return cite_fail(CiteError::io(attempt.error()));
  if (!attempt->has_value()) return cite_fail(cite_error::LibraryLocked{read_holder(root / ".lock")});
  record_holder(**attempt);
  // Every writer of the library holds this lock, so a temporary of the
  // atomic writers older than this moment was left by one that died before
  // its rename (a killed ingest leaves thousands in entries/). A temporary
  // that cannot be removed now is tried again by the next command.
  // The entry directory holds a file per entry, and listing it costs what
  // the library is large: while it is as the index last recorded it,
  // nothing was made in it since, no temporary either, and it is passed
  // over (the first command after it changes sweeps it).
  const auto locked_at = std::chrono::system_clock::now();
  const bool entries_unchanged = entries_dir_as_recorded(root);
  for (const char* sub : {"", "entries", "pdfs", "supplements", "embeddings", "ocr"}) {
    if (std::string_view(sub) == "entries" && entries_unchanged) continue;
    (void)fs::sweep_stale_temporaries(*sub == '\0' ? root : root / sub, locked_at);
  }
  return LibraryHandle(root, std::move(**attempt));
}

CiteResult<IdentityMap*> LibraryHandle::identities() {
  if (identities_loaded_) return &identities_;
  release_index();
  // The index is brought up to date (it reads only the entry files written
  // since, and looks at none when the entry directory has not changed) and
  // answers each look-up, so filing one work into a library of many
  // thousand entries reads no other entry's file.
  auto idx = index();
  if (!idx) return tl::unexpected(std::move(idx.error()));
  // Taken before the reindex lists the directory (see below).
  const std::optional<std::string> listed_at = entries_dir_stamp(root_);
  auto report = bring_index_in_step(**idx, root_);
  if (!report) return tl::unexpected(std::move(report.error()));
  // A directory changed moments ago (by the command that made the library,
  // or by the last one to file an entry) has a stamp too recent to record
  // for good, yet the index answers for the directory as it stood before
  // the listing, as it answers for it right after this command's own
  // writes: only a change in that same tick of the clock goes unseen.
  if (!report->dir_stamp && listed_at && report->unreadable.empty()) report->dir_stamp = listed_at;
  if (auto l = identities_.load_from_index(*index_, std::move(report->unreadable)); !l)
    return tl::unexpected(std::move(l.error()));
  identities_loaded_ = true;
  // What the index answers for, unless this command wrote before it asked.
  if (!wrote_) in_step_at_ = std::move(report->dir_stamp);
  return &identities_;
}

namespace {

// The most written keys a handle keeps: a command that writes more (an
// import of a whole bibliography) reads every changed file at its close,
// which then costs little more than reading the written ones.
constexpr std::size_t kMostWrittenKept = 10'000;

}  // namespace

void LibraryHandle::note_identity_writes() {
  if (!identities_loaded_ || !in_step_at_) return;
  for (const auto& key : identities_.changed_keys()) written_.insert(key);
}

void LibraryHandle::release_identities() {
  release_index();
  note_identity_writes();
  identities_ = IdentityMap(root_);
  identities_loaded_ = false;
}

void LibraryHandle::before_writing() {
  wrote_ = true;
  // Changed since this command's last look: by another program, or by a
  // write of this command made outside writing().
  if (in_step_at_ && entries_dir_stamp(root_) != in_step_at_) in_step_at_.reset();
}

void LibraryHandle::after_writing(std::vector<std::string> keys) {
  note_identity_writes();
  after_filing(keys);
}

void LibraryHandle::after_filing(std::span<const std::string> keys) {
  leave_to_close(keys);
  if (in_step_at_) in_step_at_ = entries_dir_stamp(root_);
}

void LibraryHandle::leave_to_close(std::span<const std::string> keys) {
  for (const auto& key : keys) {
    if (!in_step_at_) break;
    written_.insert(key);
  }
  if (written_.size() > kMostWrittenKept) in_step_at_.reset();
  // The close reads every changed file: the keys are no longer needed.
  if (!in_step_at_) written_.clear();
}

namespace {

// The page cache of a connection that files a batch of entries. A batch's
// rows land all over the index's trees (keys and identity forms in no
// order), and with SQLite's default of 2 MB the pages a batch touches are
// written out and read back many times over, and each write-out of the
// cache syncs the journal first. The memory is taken only as pages are read.
constexpr std::string_view kFilingCacheSize = "PRAGMA cache_size = -65536";

}  // namespace

void LibraryHandle::hold_index() {
  if (held_ || !identities_loaded_ || !index_) return;
  // Immediate: the batches' rows are written in the same transaction, and
  // no other command writes the index while this one holds the library.
  auto tx = sqlite::Transaction::begin(index_->db(), sqlite::TxKind::Immediate);
  if (!tx) return;
  (void)index_->db().exec(kFilingCacheSize);
  held_ = std::make_unique<sqlite::Transaction>(std::move(*tx));
  hold_lost_ = false;
}

void LibraryHandle::put_due_rows() {
  if (!due_) return;
  DueRows due = std::move(*due_);
  due_.reset();
  const std::size_t count = due.count;
  if (count == 0) return;
  // A batch whose rows fail leaves its files to the close to read, which
  // writes again the rows that went in before the failure. Every row is of
  // a file in place, so none is taken out: a savepoint to take them back
  // by would copy each page of the index the batch changes aside first,
  // which for a batch into a large index is most of its pages.
  const bool indexed = held_ && index_filed_rows(*index_, due.entries, due.rows, count, due.stamps).has_value();
  if (!indexed) {
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) keys.push_back(due.entries[i].key);
    leave_to_close(keys);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    identities_.settle(due.entries[i].key, due.rows.form_rows(i));
    uncommitted_.emplace_back(due.entries[i].key, std::move(due.stamps[i]));
  }
}

void LibraryHandle::release_index() {
  (void)settle_batch();
  if (!held_) return;
  put_due_rows();
  // The rows of the hold were put in with their files' stamps. A stamp that
  // has settled is the row's for good: the close has nothing to do for it.
  // One too recent to tell a later change in the same tick of the clock is
  // taken back before the commit, so no committed row holds it, and the
  // close gives it the file's stamp once that has settled.
  std::vector<std::string> unsettled;
  std::vector<std::pair<std::string, std::string>> to_settle;
  for (auto& f : uncommitted_) {
    if (file_stamp_settled(f.second)) continue;
    unsettled.push_back(f.first);
    to_settle.push_back(std::move(f));
  }
  bool committed = false;
  bool closed = false;
  if (!hold_lost_ && forget_file_stamps(*index_, unsettled)) {
    closed = close_in_hold(to_settle);
    committed = held_->commit().has_value();
  }
  held_.reset();
  if (committed) {
    if (closed) {
      // A row whose stamp had not settled by now keeps none: its file is
      // read by the next reindex that finds the directory changed.
      filed_.clear();
    } else {
      for (auto& f : to_settle) filed_.push_back(std::move(f));
      for (auto& f : unstamped_) filed_.push_back(std::move(f));
    }
    uncommitted_.clear();
    unstamped_.clear();
    return;
  }
  if (uncommitted_.empty() && unstamped_.empty()) return;
  // The rows of the batches filed in the hold are gone with it, and the
  // identities had let those entries go for the rows: both start again
  // from the entry files, which the next look at the identities and the
  // close read.
  uncommitted_.clear();
  unstamped_.clear();
  in_step_at_.reset();
  written_.clear();
  identities_ = IdentityMap(root_);
  identities_loaded_ = false;
}

bool LibraryHandle::close_in_hold(const std::vector<std::pair<std::string, std::string>>& to_settle) {
  // Only a hold that filed rows: one that only looked entries up commits
  // nothing.
  if (uncommitted_.empty() && unstamped_.empty()) return false;
  note_identity_writes();
  // Every file the command wrote has its row, none is left for the close
  // to read, and nothing else changed the directory: the close's stamps go
  // into the hold's commit, and the close commits nothing of its own. When
  // this fails part way, the close does it all again.
  if (!in_step_at_ || !written_.empty() || entries_dir_stamp(root_) != in_step_at_) return false;
  std::vector<std::pair<std::string, std::string>> filed = filed_;
  filed.insert(filed.end(), to_settle.begin(), to_settle.end());
  filed.insert(filed.end(), unstamped_.begin(), unstamped_.end());
  return close_filed_rows(*index_, root_, filed, *in_step_at_).has_value();
}

void LibraryHandle::staging_batch() {
  // The batch in flight changes the directory still: its settling looks
  // at it again.
  if (!filing_) before_writing();
}

struct LibraryHandle::Filing {
  std::filesystem::path root;
  std::vector<Entry> entries;
  std::vector<fs::BatchFile> files;
  std::vector<fs::StagedFile> staged;  // the temporaries written ahead, if any
  std::vector<std::string> keys;
  FiledRows rows;
  fs::BatchWriteResult saved;
  // The stamps of the files written, taken right after the write.
  std::vector<std::string> stamps;
  // The write, when it goes on beside the caller.
  std::thread writer;
  // Its rows are due once it is settled: it was begun in a hold, with more
  // batches to follow.
  bool rows_due = false;

  ~Filing() {
    if (writer.joinable()) writer.join();
  }
};

LibraryHandle::LibraryHandle(LibraryHandle&&) noexcept = default;
LibraryHandle& LibraryHandle::operator=(LibraryHandle&&) noexcept = default;
LibraryHandle::~LibraryHandle() = default;

fs::BatchWriteResult LibraryHandle::file_batch(std::vector<Entry> entries, const std::vector<fs::BatchFile>& files,
                                               std::vector<fs::StagedFile> staged, BatchTurn turn) {
  begin_batch(std::move(entries), files, std::move(staged), turn);
  return settle_batch().value_or(fs::BatchWriteResult{});
}

void LibraryHandle::begin_batch(std::vector<Entry> entries, std::vector<fs::BatchFile> files,
                                std::vector<fs::StagedFile> staged, BatchTurn turn) {
  if (filing_) (void)settle_batch();
  // Temporaries written ahead were written after staging_batch() looked at
  // the directory, and changed it since.
  const bool ahead = !staged.empty();
  if (!ahead) before_writing();
  filing_ = std::make_unique<Filing>();
  Filing& f = *filing_;
  f.root = root_;
  f.entries = std::move(entries);
  f.files = std::move(files);
  f.staged = std::move(staged);
  f.keys.reserve(f.entries.size());
  for (const Entry& e : f.entries) f.keys.push_back(e.key);
  const bool to_index = identities_loaded_ && index_ && !f.entries.empty();
  // Run on the writer thread, or here when none can be started: touches
  // only what the filing owns.
  auto write = [&f, ahead, to_index] {
    f.saved = ahead ? fs::finish_files_atomic(f.files, std::move(f.staged)) : fs::write_files_atomic(f.files);
    // Taken right after the write, for the rows: a row keeps its file's
    // stamp only while the file still has this one.
    if (to_index)
      f.stamps = filed_entry_stamps(
          f.root, std::span<const std::string>(f.keys).first(std::min(f.saved.replaced, f.keys.size())));
  };
  if (to_index && held_) {
    // In a hold, the batch's rows join the hold's transaction, which ends
    // with the hold (release_index): the import commits once, so a page of
    // the index is written to the journal at most once however many batches
    // change it. A kill before the commit leaves entry files without rows,
    // which the next command reads.
    // The rows of a batch go in while the next batch's files are written
    // (or as the hold ends), when its own files are in place and stamped:
    // each row is written once, with its file's stamp, and only for a file
    // that was written. The batch's texts are worked out meanwhile.
    auto work_out = [&f] { f.rows = filed_rows_of(f.entries); };
    std::optional<std::thread> texts;
    try {
      texts.emplace(work_out);
    } catch (const std::system_error&) {
      work_out();
    }
    std::optional<std::thread> writer;
    try {
      writer.emplace(write);
    } catch (const std::system_error&) {
      write();
    }
    put_due_rows();
    if (texts) texts->join();
    if (turn == BatchTurn::more_follow) {
      // The sync and renames go on beside the caller until settle_batch().
      if (writer) f.writer = std::move(*writer);
      f.rows_due = true;
      return;
    }
    bool indexed = index_filed_rows(*index_, f.entries, f.rows, f.entries.size()).has_value();
    if (writer) writer->join();
    const std::size_t written = std::min(f.saved.replaced, f.entries.size());
    // Rows only follow their files: a batch cut short takes the rows of
    // the files it did not write out again (the keys are new, so no row
    // of theirs was there before), and when even that fails, the hold
    // commits none. Rows that went in before a failure are of files in
    // place, which the close reads.
    if (written < f.entries.size() &&
        !remove_filed_rows(*index_, std::span<const std::string>(f.keys).subspan(written))) {
      hold_lost_ = true;
      indexed = false;
    }
    if (indexed)
      for (std::size_t i = 0; i < written; ++i) {
        identities_.settle(f.keys[i], f.rows.form_rows(i));
        unstamped_.emplace_back(f.keys[i], std::move(f.stamps[i]));
      }
    // The close reads the files whose rows could not be put in, and looks
    // for the ones that could not be written.
    after_filing(std::span<const std::string>(f.keys).subspan(indexed ? written : 0));
    return;
  }
  write();
  bool indexed = false;
  std::size_t rows_in = 0;  // the batch's entries with rows
  if (to_index && f.saved.replaced > 0) {
    rows_in = std::min(f.saved.replaced, f.entries.size());
    indexed = index_filed_entries(*index_, std::span<const Entry>(f.entries).first(rows_in)).has_value();
  }
  if (indexed) {
    // A batch committed on its own leaves its stamps to the close.
    for (std::size_t i = 0; i < rows_in; ++i) {
      identities_.settle(f.keys[i]);
      filed_.emplace_back(f.keys[i], std::move(f.stamps[i]));
    }
  }
  // The close reads the files whose rows could not be put in, and looks
  // for the ones that could not be written.
  std::vector<std::string> unindexed;
  for (std::size_t i = indexed ? rows_in : 0; i < f.keys.size(); ++i) unindexed.push_back(std::move(f.keys[i]));
  after_writing(std::move(unindexed));
}

std::optional<fs::BatchWriteResult> LibraryHandle::settle_batch() {
  if (!filing_) return std::nullopt;
  std::unique_ptr<Filing> f = std::move(filing_);
  if (f->writer.joinable()) f->writer.join();
  if (f->rows_due) {
    const std::size_t written = std::min(f->saved.replaced, f->entries.size());
    // The close looks for the files that could not be written. The written
    // ones are still remembered by the identities until their rows are in,
    // and are no written keys of the close's: the identities' other changes
    // are noted as the hold ends.
    after_filing(std::span<const std::string>(f->keys).subspan(written));
    due_ = DueRows{std::move(f->entries), std::move(f->rows), std::move(f->stamps), written};
  }
  return std::move(f->saved);
}

CiteResult<ReindexReport> LibraryHandle::reindex_written() {
  release_index();
  note_identity_writes();
  auto idx = index();
  if (!idx) return tl::unexpected(std::move(idx.error()));
  const std::optional<std::string> now = entries_dir_stamp(root_);
  auto report = in_step_at_ && now == in_step_at_
                    ? reindex_entries(**idx, root_, std::vector<std::string>(written_.begin(), written_.end()), now,
                                      filed_)
                    : reindex_library(**idx, root_, ReindexScope::Changed, filed_);
  identities_.index_written_elsewhere();
  if (!report) return report;
  written_.clear();
  filed_.clear();
  // The identities go on answering from the index, which now holds what
  // they remembered.
  in_step_at_ = report->dir_stamp;
  return report;
}

CiteResult<Index*> LibraryHandle::index() {
  if (!index_) {
    auto opened = Index::open(root_);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    index_ = std::make_unique<Index>(std::move(*opened));
  }
  return index_.get();
}

CiteResult<ReindexReport> LibraryHandle::reindex(ReindexScope scope) {
  release_index();
  identities_.index_written_elsewhere();
  auto idx = index();
  if (!idx) return tl::unexpected(std::move(idx.error()));
  if (scope == ReindexScope::All) return reindex_library(**idx, root_, scope);
  return reindex_library(**idx, root_, scope, filed_);
}

}  // namespace tamrow::cite
