#include "cite/doctor/doctor.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/index.hpp"

#include <map>
#include <optional>
#include <system_error>

namespace tamrow::cite {

namespace {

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
  if (auto r = fs::create_dirs(to.parent_path()); !r) return cite_fail(CiteError::io(r.error()));
  fs::AtomicWriteOptions opts;
  opts.mode = 0666;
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

CiteResult<DoctorOutcome> run_library_doctor(const std::filesystem::path& library, const DoctorPlan& plan,
                                             const std::filesystem::path& walk_root, bool allow_dirty) {
  DoctorOutcome out;
  std::optional<CiteError> failure;
  auto note = [&failure](CiteStatus r) {
    if (!r && !failure) failure = std::move(r.error());
  };

  // Which survivor each deleted loser went to.
  std::map<std::string, std::string> merged_into;
  for (const auto& group : plan.groups) {
    const std::size_t before = out.deleted.size();
    auto r = merge_group(library, group, out.deleted);
    for (std::size_t i = before; i < out.deleted.size(); ++i) merged_into[out.deleted[i]] = group.survivor;
    if (!r) {
      note(std::move(r));
      break;
    }
  }

  if (!failure) note(reindex_library(library));

  bool renamed = false;
  if (!failure) {
    auto r = rename_all(library, plan.renames);
    renamed = r.has_value();
    note(std::move(r));
  }

  // The citations follow what happened, and only that.
  RenameMap moves;
  if (renamed) {
    moves = doctor_rename_map(plan);
  } else {
    for (const auto& [loser, survivor] : merged_into) moves[loser] = survivor;
  }
  if (!moves.empty()) note(rewrite_sources(walk_root, moves, allow_dirty, out));

  if (renamed && !plan.renames.empty()) note(reindex_library(library));
  if (failure) return tl::unexpected(std::move(*failure));
  out.renames = plan.renames;
  return out;
}

}  // namespace tamrow::cite
