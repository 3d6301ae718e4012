#include "style-checks/engine.hpp"

#include "style-checks/source_cut.hpp"
#include "style-checks/table_builder.hpp"
#include "base/text.hpp"
#include "latex-bridge/project.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tamrow::style {

namespace {

// The findings of one source file: rows in the order the rules gave them
// (rule by rule, in the order the engine runs them) and their messages.
struct FileFindings {
  std::vector<FindingRow> rows;
  std::string text;
};

class FileSink final : public FindingSink {
 public:
  // `first_line` is the number in the file of the source's line 1 less
  // one: a piece of a file numbers its lines from 1 too.
  FileSink(FileFindings& out, std::uint32_t file, std::uint32_t first_line = 0)
      : out_(out), file_(file), first_line_(first_line) {}
  void set_check(std::uint32_t check) { check_ = check; }

  void add(std::optional<std::uint32_t> line, std::string_view message,
           StyleSeverity severity) override {
    FindingRow r;
    r.text = file_;
    r.check = check_;
    r.file = file_;
    r.line = !line ? 0 : first_line_ == 0 ? *line : line_number(std::size_t{*line} + first_line_ - 1);
    r.has_line = line.has_value();
    r.severity = severity;
    // A finding past the cap of its line is only counted, and its message
    // never kept.
    if (cap_.folds(out_.rows, r)) return;
    // Most rules give the same message on every line they flag; that text
    // is kept once.
    if (!has_last_ ||
        std::string_view(out_.text).substr(last_at_, last_size_) != message) {
      last_at_ = out_.text.size();
      last_size_ = static_cast<std::uint32_t>(message.size());
      out_.text.append(message);
      has_last_ = true;
    }
    r.message_at = last_at_;
    r.message_size = last_size_;
    out_.rows.push_back(r);
  }

 private:
  FileFindings& out_;
  std::uint32_t file_;
  std::uint32_t first_line_;
  std::uint32_t check_ = 0;
  LineRunCap cap_;
  std::uint64_t last_at_ = 0;
  std::uint32_t last_size_ = 0;
  bool has_last_ = false;
};

// The findings of one rule that judges the manuscript as a whole, into the
// table: a source's by its index, which is its index among the table's files.
class TableNotesSink final : public NotesSink {
 public:
  TableNotesSink(TableBuilder& b, std::uint32_t check, std::size_t sources)
      : b_(b), check_(check), sources_(sources) {}
  void add(std::size_t source, std::optional<std::uint32_t> line, std::string_view message,
           StyleSeverity severity) override {
    if (source >= sources_) return;
    b_.add(check_, static_cast<std::uint32_t>(source), line, message, severity);
  }
  void add(const StyleFinding& finding) override { b_.add(finding); }
  void add(std::size_t source, Batch&& batch, StyleSeverity severity) override {
    if (source >= sources_) return;
    b_.adopt(check_, static_cast<std::uint32_t>(source), std::move(batch), severity);
  }

 private:
  TableBuilder& b_;
  std::uint32_t check_;
  std::size_t sources_;
};


// What is read of a large source cut into pieces (cut_source): each piece
// judged by the rules that judge pieces (cut_safe), each other EachFile rule
// and each Manuscript rule over the whole source, and the caller's visitor
// over the pieces in order, all on up to `workers` threads. The rows come out as
// the uncut source's would: rule by rule, each rule's in line order.
struct LargeSource {
  const std::vector<const StyleCheck*>& checks;
  const std::vector<std::size_t>& each;    // EachFile rules, in run order
  const std::vector<std::size_t>& noted;   // Manuscript rules
  const Path& project_root;
  std::size_t piece_bytes;
};

// The findings of a source judged in pieces, as the uncut source's would
// come: rule by rule in run order, a rule run whole (or read piece by piece
// in turn) giving its slot, a rule that judges pieces its rows of each piece
// in turn. `slots` holds the slots of the rules not cut_safe, in run order,
// then one per piece. The slots' messages go end to end into the file's text.
void merge_pieces(const LargeSource& run, const std::vector<FileFindings*>& slots, FileFindings& found) {
  std::size_t together = 0;
  for (std::size_t c : run.each) together += run.checks[c]->cut_safe() ? 0 : 1;
  const std::size_t pieces = slots.size() - together;
  std::vector<std::uint64_t> text_at(slots.size(), 0);
  std::size_t rows = 0, bytes = 0;
  for (const auto* slot : slots) {
    rows += slot->rows.size();
    bytes += slot->text.size();
  }
  found.rows.reserve(rows);
  found.text.reserve(bytes);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    text_at[k] = found.text.size();
    found.text.append(slots[k]->text);
    std::string().swap(slots[k]->text);
  }
  std::vector<std::size_t> cursor(slots.size(), 0);
  auto take = [&](std::size_t k, std::size_t c) {
    auto& at = cursor[k];
    const auto& from = slots[k]->rows;
    for (; at < from.size() && from[at].check == c; ++at) {
      FindingRow r = from[at];
      r.message_at += text_at[k];
      found.rows.push_back(r);
    }
  };
  std::size_t next_together = 0;
  for (std::size_t c : run.each) {
    if (run.checks[c]->cut_safe()) {
      for (std::size_t p = 0; p < pieces; ++p) take(together + p, c);
    } else {
      take(next_together++, c);
    }
  }
}

void judge_large_source(const LargeSource& run, std::size_t workers, std::uint32_t f, const Path& path,
                        std::string_view text, const SourceVisitor& each_source, FileFindings& found,
                        std::vector<FileNotesPtr*> notes) {
  Lines lines;
  cut_lines(text, lines, workers);
  LineTable facts(text, lines);
  const SourceText whole{path, text, lines, &facts};

  std::vector<std::size_t> apart, together;  // EachFile rules judging pieces, and the others
  for (std::size_t c : run.each) (run.checks[c]->cut_safe() ? apart : together).push_back(c);
  // Tasks: the rules run whole and the Manuscript rules' notes, which start
  // while the pieces are found; then the pieces, each heard by the visitor
  // and judged by the rules that judge pieces.
  const std::size_t whole_tasks = together.size() + run.noted.size();
  std::vector<std::size_t> starts;
  std::size_t pieces = 0, tasks = whole_tasks;
  std::atomic<bool> cut{false};
  auto piece_text = [&](std::size_t p) {
    const auto begin = static_cast<std::size_t>(lines[starts[p]].data() - text.data());
    const auto end =
        p + 1 < pieces ? static_cast<std::size_t>(lines[starts[p + 1]].data() - text.data()) : text.size();
    return text.substr(begin, end - begin);
  };
  // One slot of findings per rule run whole, then one per piece (made
  // once the pieces are known, before any worker may reach them).
  std::vector<FileFindings> whole_slots(together.size()), piece_slots;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    Lines piece_lines;
    LineTable piece_facts;
    for (std::size_t t = next++;; t = next++) {
      if (t >= whole_tasks) {
        cut.wait(false);
        if (t >= tasks) return;
      }
      if (t < together.size()) {
        FileSink sink(whole_slots[t], f);
        sink.set_check(static_cast<std::uint32_t>(together[t]));
        run.checks[together[t]]->judge_file(run.project_root, whole, sink);
      } else if (t < whole_tasks) {
        const std::size_t m = t - together.size();
        *notes[m] = run.checks[run.noted[m]]->note_file(run.project_root, whole);
      } else {
        const std::size_t p = t - whole_tasks;
        const std::size_t first = starts[p];
        const std::string_view piece = piece_text(p);
        if (each_source) each_source(f, p, path, piece);
        if (apart.empty()) continue;
        // The piece's lines are those of the source, already cut.
        const std::size_t last = p + 1 < pieces ? starts[p + 1] : lines.size();
        piece_lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(first),
                           lines.begin() + static_cast<std::ptrdiff_t>(last));
        // A piece starts outside every verbatim block: its facts are those
        // of the source's lines.
        piece_facts.assign_slice(facts, first, piece, piece_lines);
        const SourceText source{path, piece, piece_lines, &piece_facts};
        FileSink sink(piece_slots[p], f, static_cast<std::uint32_t>(std::min<std::size_t>(first, UINT32_MAX)));
        for (std::size_t c : apart) {
          sink.set_check(static_cast<std::uint32_t>(c));
          run.checks[c]->judge_file(run.project_root, source, sink);
        }
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(std::max<std::size_t>(workers, 1) - 1);
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  starts = cut_source(lines, facts, run.piece_bytes);
  starts.insert(starts.begin(), 0);
  pieces = starts.size();
  piece_slots.resize(pieces);
  tasks = whole_tasks + (apart.empty() && !each_source ? 0 : pieces);
  cut.store(true);
  cut.notify_all();
  work();
  for (auto& t : pool) t.join();

  std::vector<FileFindings*> slots;
  for (auto& slot : whole_slots) slots.push_back(&slot);
  for (auto& slot : piece_slots) slots.push_back(&slot);
  merge_pieces(run, slots, found);
}

// A large source that every rule not cut_safe reads piece by piece
// (StyleCheck::stream_source), so that the whole text is never held: the
// pieces are read and cut in turn (one reader at a time, each round
// reading a little past a piece and finding its cut in what it read), each
// piece's lines and facts found once by any worker, then judged by the
// rules that judge pieces and heard by the visitor, and handed in file
// order to each rule's reading of it (one piece of one reading at a time),
// which carries what it read from piece to piece. A piece is freed once
// all of them are done with it, and no more than `workers + 2` pieces are
// held at once: one for each worker and the reader's next. `streams` holds
// the readings of the EachFile rules not cut_safe in run order, then those
// of the Manuscript rules. False, with `why`, when the source could no
// longer be read after it was checked (it changed meanwhile): nothing of
// it is kept.
bool stream_large_source(const LargeSource& run, std::size_t workers, std::uint32_t f, const Path& path,
                         SourceReader& reader, std::vector<SourceStreamPtr> streams,
                         const SourceVisitor& each_source, FileFindings& found, std::vector<FileNotesPtr*> notes,
                         std::string& why) {
  struct Piece {
    std::string text;
    std::size_t first = 0;  // the index in the source of its first line
    Lines lines;
    LineTable table;
    std::size_t users = 0;  // tasks still to read it
  };
  struct Reading {
    SourceStreamPtr stream;
    std::uint32_t check = 0;
    FileFindings found;
    std::unique_ptr<FileSink> sink;
    std::size_t next = 0;  // the next piece it reads
    bool busy = false, done = false;
  };
  std::vector<std::size_t> apart;
  std::vector<Reading> readings(streams.size());
  {
    std::size_t k = 0;
    for (std::size_t c : run.each) {
      if (run.checks[c]->cut_safe()) {
        apart.push_back(c);
        continue;
      }
      readings[k].check = static_cast<std::uint32_t>(c);
      ++k;
    }
    for (std::size_t r = 0; r < readings.size(); ++r) {
      readings[r].stream = std::move(streams[r]);
      readings[r].sink = std::make_unique<FileSink>(readings[r].found, f);
      readings[r].sink->set_check(readings[r].check);
    }
  }
  const std::size_t together = readings.size() - run.noted.size();
  const std::size_t bound = std::max<std::size_t>(workers, 1) + 2;

  // Shared, under `mutex`: the pieces read (null once freed) with their
  // findings, which ones are ready, and who does what.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Piece>> pieces;
  std::deque<FileFindings> piece_slots;
  std::deque<char> ready;
  std::size_t held = 0, next_ready = 0;
  bool reading = false, ended = false, failed = false;
  std::string failure;

  // The reader's own: the bytes read past the last cut, the index of their
  // first line, and how far past a piece each round reads.
  std::string rest;
  std::size_t rest_first = 0;
  const std::size_t past_least = std::max<std::size_t>(run.piece_bytes / 16, 1);
  std::size_t past = past_least;
  bool at_end = false;
  Lines scan_lines;
  LineTable scan_table;
  // One round: the pieces that end at the cuts found in what was read, and
  // at the end of the source the rest. False when the source could not be
  // read.
  auto read_round = [&](std::vector<std::unique_ptr<Piece>>& out, std::string& error) {
    while (true) {
      const std::size_t want = run.piece_bytes + past;
      while (!at_end && rest.size() < want) {
        const auto got = reader.read_more(rest, want - rest.size(), error);
        if (!got) return false;
        if (*got == 0) at_end = true;
      }
      // Whole lines only, but at the end whatever is left.
      const std::size_t feed = rest.rfind('\n');
      const std::size_t upto = at_end ? rest.size() : feed == std::string::npos ? 0 : feed + 1;
      std::vector<std::size_t> starts;
      if (upto > 0) {
        const std::string_view text(rest.data(), upto);
        cut_lines(text, scan_lines);
        scan_table.assign(text, scan_lines);
        starts = cut_source(scan_lines, scan_table, run.piece_bytes);
      }
      if (starts.empty() && !at_end) {
        // No cut yet: read further, twice as far each time, so that a long
        // stretch without one is read again only a few times over.
        past *= 2;
        continue;
      }
      past = past_least;
      auto add = [&](std::size_t from_line, std::size_t begin, std::size_t end) {
        if (end <= begin) return;
        auto piece = std::make_unique<Piece>();
        piece->text.assign(rest, begin, end - begin);
        piece->first = rest_first + from_line;
        out.push_back(std::move(piece));
      };
      auto offset = [&](std::size_t line) {
        return static_cast<std::size_t>(scan_lines[line].data() - rest.data());
      };
      std::size_t from_line = 0, begin = 0;
      for (const std::size_t start : starts) {
        add(from_line, begin, offset(start));
        from_line = start;
        begin = offset(start);
      }
      if (at_end) {
        add(from_line, begin, rest.size());
        std::string().swap(rest);
      } else {
        rest.erase(0, begin);
        rest_first += from_line;
      }
      return true;
    }
  };
  // Frees a piece once its last task is done with it; under the lock.
  auto release = [&](std::size_t p) {
    if (--pieces[p]->users != 0) return;
    pieces[p].reset();
    --held;
  };
  auto prepare = [&](Piece& piece, std::size_t p, FileFindings& slot) {
    // Checked when the source was opened; a source changed since then is
    // passed over whole.
    if (!text::is_valid_utf8(piece.text)) return false;
    cut_lines(piece.text, piece.lines);
    piece.table.assign(piece.text, piece.lines);
    if (each_source) each_source(f, p, path, piece.text);
    if (apart.empty()) return true;
    const SourceText source{path, piece.text, piece.lines, &piece.table};
    FileSink sink(slot, f, static_cast<std::uint32_t>(std::min<std::size_t>(piece.first, UINT32_MAX)));
    for (std::size_t c : apart) {
      sink.set_check(static_cast<std::uint32_t>(c));
      run.checks[c]->judge_file(run.project_root, source, sink);
    }
    return true;
  };

  auto work = [&] {
    std::unique_lock lock(mutex);
    while (true) {
      // The reader first, while there is room: it is the one task that
      // cannot be shared.
      if (!reading && !ended && held < bound) {
        reading = true;
        lock.unlock();
        std::vector<std::unique_ptr<Piece>> got;
        std::string error;
        const bool ok = read_round(got, error);
        lock.lock();
        for (auto& piece : got) {
          piece->users = 1 + readings.size();
          pieces.push_back(std::move(piece));
          piece_slots.emplace_back();
          ready.push_back(0);
          ++held;
        }
        if (!ok) {
          failed = true;
          failure = std::move(error);
        }
        if (!ok || at_end) ended = true;
        reading = false;
        changed.notify_all();
        continue;
      }
      // Then a reading's next piece, or its end once every piece was read.
      bool took = false;
      for (auto& r : readings) {
        if (r.busy || r.done) continue;
        if (r.next < pieces.size() && ready[r.next] != 0) {
          const std::size_t p = r.next;
          Piece* piece = pieces[p].get();
          r.busy = true;
          // A source found changed is read no further.
          const bool skip = failed;
          lock.unlock();
          if (!skip) r.stream->piece(SourceText{path, piece->text, piece->lines, &piece->table}, piece->first, *r.sink);
          lock.lock();
          r.busy = false;
          ++r.next;
          release(p);
          took = true;
          break;
        }
        if (ended && !reading && r.next == pieces.size()) {
          r.busy = true;
          lock.unlock();
          r.stream->finish(*r.sink);
          lock.lock();
          r.busy = false;
          r.done = true;
          took = true;
          break;
        }
      }
      if (took) {
        changed.notify_all();
        continue;
      }
      if (next_ready < pieces.size()) {
        const std::size_t p = next_ready++;
        Piece* piece = pieces[p].get();
        FileFindings* slot = &piece_slots[p];
        lock.unlock();
        const bool ok = prepare(*piece, p, *slot);
        lock.lock();
        if (!ok && !failed) {
          failed = true;
          ended = true;
          failure = "not valid UTF-8";
        }
        ready[p] = 1;
        release(p);
        changed.notify_all();
        continue;
      }
      const bool all_read = std::all_of(readings.begin(), readings.end(), [](const Reading& r) { return r.done; });
      if (ended && !reading && next_ready == pieces.size() && all_read) return;
      changed.wait(lock);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(std::max<std::size_t>(workers, 1) - 1);
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();

  if (failed) {
    why = std::move(failure);
    return false;
  }
  for (std::size_t m = 0; m < run.noted.size(); ++m) *notes[m] = readings[together + m].stream->take_notes();
  std::vector<FileFindings*> slots;
  for (std::size_t k = 0; k < together; ++k) slots.push_back(&readings[k].found);
  for (auto& slot : piece_slots) slots.push_back(&slot);
  merge_pieces(run, slots, found);
  return true;
}

// The engine; `ends`, when given, hears how many rows the table holds after
// each rule's findings.
FindingTable run_engine(const std::vector<const StyleCheck*>& checks, const Path& project_root,
                        std::size_t workers, std::size_t bytes_per_worker,
                        std::vector<std::size_t>* ends, const SourceVisitor& each_source,
                        std::vector<SkippedSource>* skipped_sources, std::size_t piece_bytes) {
  std::vector<std::size_t> whole, each, noted;
  for (std::size_t c = 0; c < checks.size(); ++c) {
    switch (checks[c]->scope()) {
      case CheckScope::Project: whole.push_back(c); break;
      case CheckScope::EachFile: each.push_back(c); break;
      case CheckScope::Manuscript: noted.push_back(c); break;
    }
  }
  const Path latex_root = latex_bridge::resolve_latex_root(project_root);
  FindingTable table;
  if (!each.empty() || !noted.empty() || each_source) table.files = tex_source_paths(latex_root);
  const std::size_t n_files = table.files.size();
  for (const auto* c : checks) table.checks.emplace_back(c->name());

  // One slot per source file for the findings of the EachFile rules, kept
  // as rows and message text; the notes of the Manuscript rules; the
  // findings of the Project rules.
  std::vector<FileFindings> found(n_files);
  std::vector<std::vector<FileNotesPtr>> notes(noted.size());
  for (auto& n : notes) n.resize(n_files);
  std::vector<std::vector<StyleFinding>> whole_found(whole.size());
  // Why each source that could not be read was passed over (empty for the
  // others), one slot per source so that workers never share one.
  std::vector<std::string> unread(n_files);

  // The rules that look at the project as a whole come first, so that the
  // slowest of them (a walk of the whole tree) starts at once; then one
  // task per source file runs every rule that reads sources.
  const std::size_t tasks = whole.size() + n_files;
  // A source larger than a piece is judged in pieces by all the workers
  // once the others are done, when a rule judges pieces at all.
  const bool any_apart = std::any_of(each.begin(), each.end(), [&](std::size_t c) { return checks[c]->cut_safe(); });
  std::vector<char> large(n_files, 0);
  if (bytes_per_worker > 0 || (piece_bytes > 0 && any_apart)) {
    std::uintmax_t bytes = 0;
    for (std::size_t f = 0; f < n_files; ++f) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(table.files[f], ec);
      if (ec) continue;
      bytes += size;
      large[f] = piece_bytes > 0 && any_apart && size > piece_bytes;
    }
    if (bytes_per_worker > 0) workers = std::min<std::uintmax_t>(workers, bytes / bytes_per_worker + 1);
  }
  const std::size_t threads = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(tasks, 1));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    FileFindings scratch;
    LineTable facts;
    TextBuffer buffer;
    Lines lines;
    for (std::size_t t = next++; t < tasks; t = next++) {
      if (t < whole.size()) {
        whole_found[t] = checks[whole[t]]->run(project_root);
        continue;
      }
      const std::size_t f = t - whole.size();
      if (large[f]) continue;
      const Path& path = table.files[f];
      const auto read = read_text_into(path, buffer, unread[f]);
      if (!read) continue;
      const std::string_view text = *read;
      if (each_source) each_source(f, 0, path, text);
      if (each.empty() && noted.empty()) continue;
      cut_lines(text, lines);
      facts.assign(text, lines);
      const SourceText source{path, text, lines, &facts};
      scratch.rows.clear();
      scratch.text.clear();
      // Room for a finding every 64 bytes and messages of half the text:
      // more than prose gives. Room is only address space until it is
      // written, and a buffer that grows by doubling copies itself and
      // faults in fresh pages at every step.
      scratch.rows.reserve(text.size() / 64);
      scratch.text.reserve(text.size() / 2);
      FileSink sink(scratch, static_cast<std::uint32_t>(f));
      for (std::size_t c : each) {
        sink.set_check(static_cast<std::uint32_t>(c));
        checks[c]->judge_file(project_root, source, sink);
      }
      for (std::size_t m = 0; m < noted.size(); ++m)
        notes[m][f] = checks[noted[m]]->note_file(project_root, source);
      // What the file keeps is handed over as it is, not copied: on a large
      // file a copy would double the findings' memory at its peak. Room of
      // the same size is taken for the next file, never touched unless
      // used, so that files of like size grow no buffer piece by piece
      // (each step a fresh copy, and the old block unmapped).
      const std::size_t rows = scratch.rows.size(), bytes = scratch.text.size();
      found[f].rows = std::move(scratch.rows);
      found[f].text = std::move(scratch.text);
      scratch.rows = {};
      scratch.text = {};
      scratch.rows.reserve(rows);
      scratch.text.reserve(bytes);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t w = 1; w < threads; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (std::find(large.begin(), large.end(), 1) != large.end()) {
    const LargeSource run{checks, each, noted, project_root, piece_bytes};
    TextBuffer buffer;
    for (std::size_t f = 0; f < n_files; ++f) {
      if (!large[f]) continue;
      std::vector<FileNotesPtr*> slots;
      for (auto& n : notes) slots.push_back(&n[f]);
      // Read piece by piece when every rule that reads more than a piece
      // at a time can; else whole.
      std::vector<SourceStreamPtr> streams;
      bool streamed = true;
      for (std::size_t c : each)
        if (!checks[c]->cut_safe()) streams.push_back(checks[c]->stream_source(project_root, table.files[f]));
      for (std::size_t c : noted) streams.push_back(checks[c]->stream_source(project_root, table.files[f]));
      for (const auto& s : streams) streamed = streamed && s != nullptr;
      if (streamed) {
        SourceReader reader;
        if (!reader.open(table.files[f], unread[f])) continue;
        if (!stream_large_source(run, workers, static_cast<std::uint32_t>(f), table.files[f], reader,
                                 std::move(streams), each_source, found[f], std::move(slots), unread[f])) {
          found[f] = {};
          for (auto& n : notes) n[f] = nullptr;
        }
        continue;
      }
      const auto read = read_text_into(table.files[f], buffer, unread[f]);
      if (!read) continue;
      judge_large_source(run, workers, static_cast<std::uint32_t>(f), table.files[f], *read, each_source, found[f],
                         std::move(slots));
    }
  }
  if (skipped_sources != nullptr) {
    for (std::size_t f = 0; f < n_files; ++f)
      if (!unread[f].empty()) skipped_sources->push_back(SkippedSource{table.files[f], std::move(unread[f])});
  }

  // Rule by rule in the order given; an EachFile rule's findings file by
  // file in walk order. Each file's rows are already in rule order, and
  // stay where the worker put them: the table only lists their spans.
  table.texts.resize(n_files);
  for (std::size_t f = 0; f < n_files; ++f) {
    table.texts[f] = std::move(found[f].text);
    (void)table.add_block(std::move(found[f].rows));  // block f
  }
  std::vector<std::size_t> cursor(n_files, 0);
  TableBuilder builder(table);
  std::size_t next_whole = 0, next_noted = 0;
  for (std::size_t c = 0; c < checks.size(); ++c) {
    switch (checks[c]->scope()) {
      case CheckScope::EachFile:
        // A file's rows of one rule stand together.
        for (std::size_t f = 0; f < n_files; ++f) {
          const auto& rows = table.block(static_cast<std::uint32_t>(f));
          const std::size_t first = cursor[f];
          auto& at = cursor[f];
          while (at < rows.size() && rows[at].check == c) ++at;
          table.add_span(static_cast<std::uint32_t>(f), first, at - first);
        }
        break;
      case CheckScope::Project:
        for (const auto& finding : whole_found[next_whole]) builder.add(finding);
        builder.close_span();
        whole_found[next_whole++].clear();
        break;
      case CheckScope::Manuscript: {
        const std::size_t m = next_noted++;
        TableNotesSink sink(builder, static_cast<std::uint32_t>(c), n_files);
        checks[c]->judge_notes_into(project_root, latex_root, std::move(notes[m]), sink);
        builder.close_span();
        break;
      }
    }
  }
  // Capped once every rule's findings are in, so that a line's findings
  // are counted whole, however the sources were shared among the workers.
  table.cap_per_line(kFindingsPerLine);
  if (ends != nullptr) {
    std::vector<std::size_t> per_check(checks.size(), 0);
    table.each_row(0, table.size(), [&](std::size_t, const FindingRow& r) { ++per_check[r.check]; });
    std::size_t total = 0;
    for (const auto n : per_check) ends->push_back(total += n);
  }
  return table;
}

}  // namespace

FindingTable check_style(const std::vector<const StyleCheck*>& checks, const Path& project_root,
                         std::size_t workers, std::size_t bytes_per_worker,
                         const SourceVisitor& each_source, std::vector<SkippedSource>* skipped_sources,
                         std::size_t piece_bytes) {
  return run_engine(checks, project_root, workers, bytes_per_worker, nullptr, each_source, skipped_sources,
                    piece_bytes);
}

std::vector<std::vector<StyleFinding>> run_style_checks(const std::vector<const StyleCheck*>& checks,
                                                        const Path& project_root,
                                                        std::size_t workers) {
  std::vector<std::size_t> ends;
  const auto table = run_engine(checks, project_root, workers, 0, &ends, {}, nullptr, kPieceBytes);
  std::vector<std::vector<StyleFinding>> results(checks.size());
  std::size_t r = 0;
  for (std::size_t c = 0; c < checks.size(); ++c)
    for (; r < ends[c]; ++r) results[c].push_back(to_finding(table[r]));
  return results;
}

std::vector<StyleFinding> StyleCheck::run(const Path& project_root) const {
  // A Project rule that gives no run of its own has nothing to say (and
  // the engine would only call back here).
  if (scope() == CheckScope::Project) return {};
  auto results = run_style_checks({this}, project_root, 1);
  return std::move(results.front());
}


}  // namespace tamrow::style
