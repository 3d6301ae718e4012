#include "cite/doctor/doctor.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/index.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace tamrow::cite {

namespace doctor_record {

// The record's JSON shape. Keys are UTF-8 (file names read lossily), and so
// must the search root be to go into it.
struct Group {
  std::string survivor;
  std::vector<std::string> losers;
};
struct Rename {
  std::string old_key;
  std::string new_key;
};
struct File {
  std::string walk_root;
  bool allow_dirty = false;
  std::vector<Group> groups;
  std::vector<Rename> renames;
};

const json::Record<Group>& json_record(json::Tag<Group>) {
  static const auto r = json::Record<Group>("Group").field("survivor", &Group::survivor).field("losers", &Group::losers);
  return r;
}
const json::Record<Rename>& json_record(json::Tag<Rename>) {
  static const auto r =
      json::Record<Rename>("Rename").field("old_key", &Rename::old_key).field("new_key", &Rename::new_key);
  return r;
}
const json::Record<File>& json_record(json::Tag<File>) {
  static const auto r = json::Record<File>("File")
                            .field("walk_root", &File::walk_root)
                            .field("allow_dirty", &File::allow_dirty)
                            .field("groups", &File::groups)
                            .field("renames", &File::renames);
  return r;
}

}  // namespace doctor_record

namespace {

struct Recorded {
  DoctorPlan plan;
  std::filesystem::path walk_root;
  bool allow_dirty = false;
};

// Written whole and synced before the first entry changes: a crash leaves
// either no record (nothing changed yet) or the full plan.
CiteStatus write_record(const std::filesystem::path& library, const DoctorPlan& plan,
                        const std::filesystem::path& walk_root, bool allow_dirty) {
  doctor_record::File f;
  f.walk_root = walk_root.string();
  if (!text::is_valid_utf8(f.walk_root))
    return cite_fail(cite_error::Io{EILSEQ, "the search root is not UTF-8, so the fix cannot be recorded"});
  f.allow_dirty = allow_dirty;
  for (const auto& g : plan.groups) f.groups.push_back({g.survivor, g.losers});
  for (const auto& r : plan.renames) f.renames.push_back({r.old_key, r.new_key});
  if (auto w = fs::write_file_atomic(doctor_record_path(library), json::to_text(f) + "\n"); !w)
    return cite_fail(CiteError::io(w.error()));
  return {};
}

CiteResult<Recorded> read_record(const std::filesystem::path& path) {
  auto bytes = fs::read_regular_file(path);
  if (!bytes) return cite_fail(CiteError::io(bytes.error()));
  auto f = json::from_text<doctor_record::File>(*bytes);
  if (!f) return cite_fail(cite_error::Io{0, fmt::format("{}: {}", fs::display(path), f.error().message())});
  Recorded out;
  out.walk_root = f->walk_root;
  out.allow_dirty = f->allow_dirty;
  for (auto& g : f->groups) out.plan.groups.push_back(MergeGroup{std::move(g.survivor), std::move(g.losers)});
  for (auto& r : f->renames) out.plan.renames.push_back(KeyRename{std::move(r.old_key), std::move(r.new_key)});
  // A record is only acted on when every key in it could name an entry.
  for (const auto& g : out.plan.groups) {
    if (auto v = validate_citekey(g.survivor); !v) return tl::unexpected(std::move(v.error()));
    for (const auto& l : g.losers)
      if (auto v = validate_citekey(l); !v) return tl::unexpected(std::move(v.error()));
    if (g.losers.empty()) return cite_fail(cite_error::Io{0, fmt::format("{}: a group without losers", fs::display(path))});
  }
  for (const auto& r : out.plan.renames) {
    if (auto v = validate_citekey(r.old_key); !v) return tl::unexpected(std::move(v.error()));
    if (auto v = validate_citekey(r.new_key); !v) return tl::unexpected(std::move(v.error()));
  }
  return out;
}

// True when `p` resolves (links followed) to a place inside `library`. A
// merge copies a loser's recorded PDF path only from there: an entry file
// names that path, and it must not be a way to pull arbitrary files of the
// user into the library.
bool inside_library(const std::filesystem::path& p, const std::filesystem::path& library) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(p, ec);
  if (ec) return false;
  const auto root = std::filesystem::canonical(library, ec);
  if (ec) return false;
  auto r = real.begin();
  for (auto it = root.begin(); it != root.end(); ++it, ++r)
    if (r == real.end() || *r != *it) return false;
  return true;
}

template <class T>
void fill(std::optional<T>& survivor, const std::optional<T>& loser) {
  if (!survivor && loser) survivor = loser;
}

CiteStatus copy_pdf(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto bytes = fs::read_file(from);
  if (!bytes) return cite_fail(CiteError::io(bytes.error()));
  if (auto r = fs::create_private_dirs(to.parent_path()); !r) return cite_fail(CiteError::io(r.error()));
  fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  if (auto r = fs::write_file_atomic(to, *bytes, opts); !r) return cite_fail(CiteError::io(r.error()));
  return {};
}

CiteStatus fold_loser(const std::filesystem::path& library, Entry& survivor, const Entry& loser) {
  auto survivor_pdf = entry_pdf_path(library, survivor.key);
  if (!survivor_pdf) return tl::unexpected(std::move(survivor_pdf.error()));

  if (loser.pdf.present && (!survivor.pdf.present || !fs::path_exists(*survivor_pdf))) {
    std::optional<std::filesystem::path> source;
    auto loser_pdf = entry_pdf_path(library, loser.key);
    if (!loser_pdf) return tl::unexpected(std::move(loser_pdf.error()));
    if (fs::path_exists(*loser_pdf))
      source = *loser_pdf;
    else if (loser.pdf.path && fs::path_exists(*loser.pdf.path) && inside_library(*loser.pdf.path, library))
      source = *loser.pdf.path;
    if (source) {
      if (auto r = copy_pdf(*source, *survivor_pdf); !r) return r;
      survivor.pdf = loser.pdf;
    }
  }

  Metadata& s = survivor.metadata;
  const Metadata& l = loser.metadata;
  fill(s.doi, l.doi);
  fill(s.isbn, l.isbn);
  fill(s.arxiv_id, l.arxiv_id);
  fill(s.journal, l.journal);
  fill(s.publisher, l.publisher);
  fill(s.volume, l.volume);
  fill(s.number, l.number);
  fill(s.pages, l.pages);
  fill(s.url, l.url);
  fill(s.year, l.year);
  fill(s.issn, l.issn);
  if (s.authors.empty() && !l.authors.empty()) s.authors = l.authors;

  if (!survivor.pdf.present && loser.pdf.present) {
    survivor.pdf = loser.pdf;
    survivor.pdf.present = true;
  }

  for (const auto& ev : loser.audits) {
    bool seen = false;
    for (const auto& have : survivor.audits) seen = seen || have.audit_hash == ev.audit_hash;
    if (!seen) survivor.audits.push_back(ev);
  }
  AuditEvent merge;
  merge.at = time::utc_now();
  merge.by = MetadataSource::manual;
  merge.schema_version = 1;
  merge.fields_changed = {"merged_from"};
  merge.audit_hash = fmt::format("merge:{}", loser.key);
  survivor.audits.push_back(std::move(merge));
  survivor.updated_at = time::utc_now();
  return {};
}

// One group: the survivor written, then the losers' files deleted, each
// recorded in `deleted` as it goes.
CiteStatus merge_group(const std::filesystem::path& library, const MergeGroup& group,
                       std::vector<std::string>& deleted) {
  auto survivor = load_entry(library, group.survivor);
  if (!survivor) return tl::unexpected(std::move(survivor.error()));
  for (const auto& key : group.losers) {
    auto loser = load_entry(library, key);
    if (!loser) return tl::unexpected(std::move(loser.error()));
    if (auto r = fold_loser(library, *survivor, *loser); !r) return r;
  }
  auto survivor_pdf = entry_pdf_path(library, survivor->key);
  if (!survivor_pdf) return tl::unexpected(std::move(survivor_pdf.error()));
  if (survivor->pdf.present && fs::path_exists(*survivor_pdf)) survivor->pdf.path = *survivor_pdf;
  if (auto r = write_entry(library, *survivor); !r) return r;
  for (const auto& key : group.losers) {
    if (auto r = remove_entry_file(library, key); !r) return r;
    deleted.push_back(key);
  }
  return {};
}

// All renames, or none: a failure rolls back the ones already made, last
// first, and is returned.
CiteStatus rename_all(const std::filesystem::path& library, const std::vector<KeyRename>& renames) {
  for (std::size_t i = 0; i < renames.size(); ++i) {
    auto r = rekey_entry(library, renames[i]);
    if (r) continue;
    for (std::size_t j = i; j-- > 0;) {
      const auto& done = renames[j];
      auto back = rekey_entry(library, KeyRename{done.new_key, done.old_key});
      if (!back)
        log::error(kDoctorKeysLogTarget,
                   "doctor: rollback of a prior key rename failed after a later rename in the same run failed; "
                   "the library may hold a partially-migrated entry needing manual repair",
                   {{"old_key", done.old_key}, {"new_key", done.new_key}, {"error", back.error().message()}});
    }
    return r;
  }
  return {};
}

// Scans the walk root and rewrites the projects that cite a moved key.
CiteStatus rewrite_sources(const std::filesystem::path& walk_root, const RenameMap& moves, bool allow_dirty,
                           DoctorOutcome& out) {
  auto projects = scan_citing_sources(walk_root);
  if (!projects) return tl::unexpected(std::move(projects.error()));
  for (const auto& project : *projects) {
    const KeySet keys = scan_bib_files(project);
    bool cites_moved = false;
    for (const auto& [from, to] : moves) cites_moved = cites_moved || keys.count(from) != 0;
    if (!cites_moved) continue;
    auto r = rewrite_citing_sources(project, moves, allow_dirty);
    if (!r) return tl::unexpected(std::move(r.error()));
    out.files_changed.insert(out.files_changed.end(), r->files_changed.begin(), r->files_changed.end());
    out.files_skipped_dirty.insert(out.files_skipped_dirty.end(), r->files_skipped_dirty.begin(),
                                   r->files_skipped_dirty.end());
  }
  return {};
}

}  // namespace

RenameMap doctor_rename_map(const DoctorPlan& plan) {
  std::map<std::string, std::string> renamed;
  for (const auto& r : plan.renames) renamed[r.old_key] = r.new_key;
  RenameMap map;
  for (const auto& g : plan.groups) {
    auto it = renamed.find(g.survivor);
    const std::string& target = it == renamed.end() ? g.survivor : it->second;
    for (const auto& loser : g.losers) map[loser] = target;
  }
  for (const auto& r : plan.renames) map[r.old_key] = r.new_key;
  return map;
}

CiteResult<HeldPlan> hold_back_moves(const DoctorPlan& plan, const std::filesystem::path& walk_root,
                                     bool allow_dirty) {
  HeldPlan out;
  const RenameMap map = doctor_rename_map(plan);
  if (allow_dirty || map.empty()) {
    out.plan = plan;
    return out;
  }
  // Each key a held-back project cites, with what holds it (the first
  // project, in scan order, that does).
  std::map<std::string, HeldBy> held_keys;
  auto projects = scan_citing_sources(walk_root);
  if (!projects) return tl::unexpected(std::move(projects.error()));
  for (const auto& project : *projects) {
    const KeySet keys = scan_bib_files(project);
    std::vector<std::string> moved;
    for (const auto& [from, to] : map)
      if (keys.count(from) != 0) moved.push_back(from);
    if (moved.empty()) continue;
    const auto held_by = citing_rewrite_held_by(project, map, false);
    if (!held_by) continue;
    for (auto& k : moved) held_keys.emplace(std::move(k), *held_by);
  }

  out.plan.review_candidates = plan.review_candidates;
  for (const auto& g : plan.groups) {
    MergeGroup kept{g.survivor, {}};
    for (const auto& loser : g.losers) {
      if (auto it = held_keys.find(loser); it != held_keys.end())
        out.held.push_back(HeldMove{HeldMove::Kind::merge, loser, g.survivor, it->second});
      else
        kept.losers.push_back(loser);
    }
    if (!kept.losers.empty()) out.plan.groups.push_back(std::move(kept));
  }
  for (const auto& r : plan.renames) {
    auto it = held_keys.find(r.old_key);
    // A loser that stays keeps its entry file, which a rename onto its key
    // would find in the way.
    if (it == held_keys.end()) it = held_keys.find(r.new_key);
    if (it != held_keys.end())
      out.held.push_back(HeldMove{HeldMove::Kind::rename, r.old_key, r.new_key, it->second});
    else
      out.plan.renames.push_back(r);
  }
  return out;
}

std::filesystem::path doctor_record_path(const std::filesystem::path& library) {
  return library / "doctor-pending.json";
}

namespace {

// Ends a run the hook stopped: nothing after this point happens, the
// record stays, as after a kill.
CiteError stopped_at(std::string_view step) {
  return CiteError{cite_error::Io{EINTR, fmt::format("stopped after step {}", step)}};
}

// The moves the citations must follow after the steps ran. When every
// rename took place the moves go straight to the final keys; else each
// merged loser (this run's, and those a cut-short run merged before) goes
// to its survivor as it is.
RenameMap moves_made(const DoctorPlan& plan, const std::set<std::string>& merged, bool renamed) {
  if (renamed) return doctor_rename_map(plan);
  RenameMap moves;
  for (const auto& g : plan.groups)
    for (const auto& loser : g.losers)
      if (merged.count(loser) != 0) moves[loser] = g.survivor;
  return moves;
}

// The steps of a fix: `todo` is what is left to do of `plan` (all of it on
// a first run, the remainder when a record is resumed).
CiteResult<DoctorOutcome> carry_out(const std::filesystem::path& library, const DoctorPlan& plan,
                                    const DoctorPlan& todo, std::set<std::string> merged,
                                    const std::filesystem::path& walk_root, bool allow_dirty,
                                    const DoctorStepHook& after_step) {
  auto go_on = [&after_step](std::string_view step) { return !after_step || after_step(step); };
  DoctorOutcome out;
  std::optional<CiteError> failure;
  auto note = [&failure](CiteStatus r) {
    if (!r && !failure) failure = std::move(r.error());
  };
  // Entry files that do not load are the scan's to report, not a failure.
  auto reindex = [&library]() -> CiteStatus {
    auto r = reindex_library(library);
    if (!r) return tl::unexpected(std::move(r.error()));
    return {};
  };

  for (const auto& group : todo.groups) {
    auto r = merge_group(library, group, out.deleted);
    if (!r) {
      note(std::move(r));
      break;
    }
    if (!go_on("merge")) return tl::unexpected(stopped_at("merge"));
  }

  if (!failure) note(reindex());
  if (!go_on("reindex")) return tl::unexpected(stopped_at("reindex"));

  bool renamed = false;
  if (!failure) {
    auto r = rename_all(library, todo.renames);
    renamed = r.has_value();
    note(std::move(r));
  }
  if (!go_on("renames")) return tl::unexpected(stopped_at("renames"));

  // The citations follow what happened, and only that.
  merged.insert(out.deleted.begin(), out.deleted.end());
  const RenameMap moves = moves_made(plan, merged, renamed);
  if (!moves.empty()) note(rewrite_sources(walk_root, moves, allow_dirty, out));
  if (!go_on("rewrite")) return tl::unexpected(stopped_at("rewrite"));

  // The plan's renames, not only this run's: a resumed run may find them
  // made by a run that was cut short before its last rebuild.
  if (renamed && !plan.renames.empty()) note(reindex());
  // Every step has run and the sources match the library again, failure or
  // not: nothing is left for a later run to finish.
  if (::unlink(doctor_record_path(library).c_str()) != 0 && errno != ENOENT && !failure)
    failure = CiteError::io_errno(errno);
  if (failure) return tl::unexpected(std::move(*failure));
  out.renames = plan.renames;
  return out;
}

}  // namespace

CiteResult<DoctorOutcome> run_library_doctor(const std::filesystem::path& library, const DoctorPlan& plan,
                                             const std::filesystem::path& walk_root, bool allow_dirty,
                                             const DoctorStepHook& after_step) {
  auto held = hold_back_moves(plan, walk_root, allow_dirty);
  if (!held) return tl::unexpected(std::move(held.error()));
  const DoctorPlan& todo = held->plan;
  if (!todo.groups.empty() || !todo.renames.empty()) {
    if (auto r = write_record(library, todo, walk_root, allow_dirty); !r) return tl::unexpected(std::move(r.error()));
    if (after_step && !after_step("record")) return tl::unexpected(stopped_at("record"));
  }
  auto out = carry_out(library, todo, todo, {}, walk_root, allow_dirty, after_step);
  if (out) out->held = std::move(held->held);
  return out;
}

CiteResult<std::optional<DoctorOutcome>> resume_library_doctor(const std::filesystem::path& library,
                                                                const DoctorStepHook& after_step) {
  const auto path = doctor_record_path(library);
  if (!fs::link_exists(path)) return std::optional<DoctorOutcome>();
  auto record = read_record(path);
  if (!record) return tl::unexpected(std::move(record.error()));
  // Plans are made from the files there are, so a recorded loser whose
  // file is gone was merged by the run that was cut short.
  DoctorPlan todo;
  std::set<std::string> merged;
  for (const auto& g : record->plan.groups) {
    MergeGroup left{g.survivor, {}};
    for (const auto& loser : g.losers) {
      if (fs::link_exists(*entry_toml_path(library, loser)))
        left.losers.push_back(loser);
      else
        merged.insert(loser);
    }
    if (!left.losers.empty() && fs::link_exists(*entry_toml_path(library, g.survivor))) todo.groups.push_back(left);
  }
  for (const auto& r : record->plan.renames)
    if (fs::link_exists(*entry_toml_path(library, r.old_key))) todo.renames.push_back(r);
  auto out = carry_out(library, record->plan, todo, std::move(merged), record->walk_root, record->allow_dirty,
                       after_step);
  if (!out) return tl::unexpected(std::move(out.error()));
  return std::optional<DoctorOutcome>(std::move(*out));
}

}  // namespace tamrow::cite
