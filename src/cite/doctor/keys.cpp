/*
 * Moves library entries whose key does not begin with the surname derived from their metadata onto
 * keys that do. The planning half only reads the library and proposes pairs of old and new key.
 * The other half carries out one pair as a write of the new entry file, a move of the PDF and a
 * delete of the old entry file, undoing the earlier steps when a later one fails.
 */
#include "cite/doctor/keys.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/citekey.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <unordered_set>

namespace tamrow::cite {

// A failure here is only logged, so the caller still returns the error that stopped the rename.
void cleanup_new_key_entry(const std::filesystem::path& library, std::string_view new_key) {
  auto r = remove_entry_file(library, new_key);
  if (!r)
    log::error(kDoctorKeysLogTarget,
               "doctor: failed to clean up a partially-written new-key entry after a mid-rename failure; "
               "the library may contain a duplicate entry needing manual repair",
               {{"new_key", std::string(new_key)}, {"error", r.error().message()}});
}

CiteStatus rekey_entry(const std::filesystem::path& library, const KeyRename& rename) {
  auto entry = load_entry(library, rename.old_key);
  if (!entry) return tl::unexpected(std::move(entry.error()));
  auto new_entry_path = entry_toml_path(library, rename.new_key);
  if (!new_entry_path) return tl::unexpected(std::move(new_entry_path.error()));
  // The plan promises a free key, but a stale plan or a hand-made entry
  // would otherwise be overwritten and lost.
  if (fs::path_exists(*new_entry_path)) return cite_fail(cite_error::EntryExists{rename.new_key});

  auto old_pdf = entry_pdf_path(library, rename.old_key);
  if (!old_pdf) return tl::unexpected(std::move(old_pdf.error()));
  auto new_pdf = entry_pdf_path(library, rename.new_key);
  if (!new_pdf) return tl::unexpected(std::move(new_pdf.error()));
  // Decided by the file on disk, not by the entry's pdf.present, so a PDF the entry does not
  // mention moves as well.
  const bool move_pdf = fs::path_exists(*old_pdf);

  const auto now = time::utc_now();
  AuditEvent ev;
  ev.at = now;
  ev.by = MetadataSource::manual;
  ev.schema_version = entry->schema_version;
  ev.fields_changed = {"key"};
  // Undoing a finished rename runs this function with the keys swapped, so the entry then carries
  // both "rekey:a->b" and "rekey:b->a".
  ev.audit_hash = fmt::format("rekey:{}->{}", rename.old_key, rename.new_key);
  entry->audits.push_back(std::move(ev));
  entry->key = rename.new_key;
  entry->citekey_algorithm_version = kCitekeyAlgorithmVersion;
  entry->updated_at = now;
  if (entry->pdf.present && move_pdf) entry->pdf.path = *new_pdf;

  // The old entry file is still there at this point and goes last, so a run cut short in between
  // leaves two entries rather than none.
  if (auto r = write_entry(library, *entry); !r) return r;

  if (move_pdf && std::rename(old_pdf->c_str(), new_pdf->c_str()) != 0) {
    // Saved first, since the cleanup's own file calls may change errno.
    const int err = errno;
    cleanup_new_key_entry(library, rename.new_key);
    return cite_fail(CiteError::io_errno(err));
  }

  if (auto r = remove_entry_file(library, rename.old_key); !r) {
    cleanup_new_key_entry(library, rename.new_key);
    // The entry stays under its old key, so its PDF goes back there too.
    if (move_pdf) std::rename(new_pdf->c_str(), old_pdf->c_str());
    return r;
  }
  return {};
}

CiteResult<std::vector<KeyRename>> plan_key_renames(const std::filesystem::path& library,
                                                    const std::vector<MergeGroup>& groups) {
  // Losers count as vacated because the merges delete their files before the renames run; claimed
  // keeps two entries of one plan from getting the same key.
  std::unordered_set<std::string> vacated, claimed;
  for (const auto& g : groups) vacated.insert(g.losers.begin(), g.losers.end());
  auto keys = list_entry_keys(library);
  if (!keys) return tl::unexpected(std::move(keys.error()));
  std::vector<KeyRename> out;
  for (const auto& key : *keys) {
    if (vacated.contains(key)) continue;
    auto entry = load_entry(library, key);
    if (!entry || entry->citekey_algorithm_version != kCitekeyAlgorithmVersion) continue;
    const CitekeySeed seed = citekey_seed(entry->metadata);
    // With all but surname and shape blanked, this gives just the surname part of a key.
    const std::string surname = citekey_base(CitekeySeed{seed.surname, "", 0, seed.shape, ""});
    // No author, nothing to align the key with.
    if (surname.empty()) continue;
    // The hyphen matters: for surname "smith", "smith-2020" stays but "smithson-2020" does not
    // match.
    if (key == surname || key.starts_with(surname + "-")) continue;
    const std::string base = citekey_base(seed);
    std::optional<std::string> free;
    if (!citekey_taken(base, vacated, claimed, library)) free = base;
    // With "smith-2020" taken, "smith-2020-a" is tried next, then on to "smith-2020-z".
    for (char letter = 'a'; !free && letter <= 'z'; ++letter) {
      std::string candidate = base + '-' + letter;
      if (!citekey_taken(candidate, vacated, claimed, library)) free = std::move(candidate);
    }
    // All 27 taken: the entry stays where it is rather than overwrite one.
    if (!free) continue;
    claimed.insert(*free);
    out.push_back(KeyRename{key, std::move(*free)});
  }
  return out;
}

}  // namespace tamrow::cite
