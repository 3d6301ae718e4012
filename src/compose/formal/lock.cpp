/*
 * Reads and writes the TOML record of approved bindings. Loading runs the text through one table
 * of typed fields, while saving builds the document by hand, so a new field has to be added in
 * both places or it is lost on the next save. Absent and empty optional values are arranged so
 * that writing a lock and reading it back gives the same entries.
 */
#include "compose/formal/lock.hpp"

#include "base/files.hpp"
#include "base/toml.hpp"
#include "base/toml_read.hpp"
#include "base/toml_write.hpp"

#include <sys/stat.h>

namespace tamrow::compose::formal {

namespace {

namespace t = tamrow::toml;

// Gives the list reader the plain one-argument shape that the field table takes.
t::Read<std::vector<std::string>> read_strings(const t::Value& v) {
  return t::read_seq(v, t::read_string);
}

// A missing `req` key is an error, a missing `opt` key leaves the optional empty, and a missing
// `dflt` key keeps the member's default. That lets a lock without trust_level, glosser_version or
// iff_axioms still load.
const t::Record<LockEntry>& entry_record() {
  static const t::Record<LockEntry> rec{
      "struct LockEntry",
      {
          t::req("lean_decl", &LockEntry::lean_decl, t::read_string),
          t::req("lean_type_hash", &LockEntry::lean_type_hash, t::read_string),
          t::req("latex_statement_hash", &LockEntry::latex_statement_hash, t::read_string),
          t::req("axioms", &LockEntry::axioms, read_strings),
          t::req("approved_by", &LockEntry::approved_by, t::read_string),
          t::req("approved_at", &LockEntry::approved_at, t::read_i64),
          t::opt("signature", &LockEntry::signature, t::read_string),
          t::dflt("trust_level", &LockEntry::trust_level, t::read_string),
          t::dflt("glosser_version", &LockEntry::glosser_version, t::read_string),
          t::opt("spec_name", &LockEntry::spec_name, t::read_string),
          t::dflt("iff_axioms", &LockEntry::iff_axioms, read_strings),
      }};
  return rec;
}

t::Read<Lock> read_lock(const t::Value& root) {
  Lock lock;
  const t::Value* b = root.as_table().find("bindings");
  // A document with no `bindings` key, such as an empty file, is a valid lock with no approvals.
  if (b == nullptr) return lock;
  auto entries = t::read_map(*b, t::record_of(entry_record()));
  // Adds the outer key to the error, so the report says where in the document the bad entry sits.
  if (!entries) return tl::unexpected(std::move(entries.error().in_key("bindings")));
  for (auto& [id, entry] : *entries) lock.bindings[id] = std::move(entry);
  return lock;
}

t::Array string_array(const std::vector<std::string>& items) {
  t::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

// For a root of /ws this gives /ws/latex/.tamrow/formalization.lock.toml.
std::filesystem::path formalization_lock_path(const std::filesystem::path& root) {
  return root / "latex" / ".tamrow" / "formalization.lock.toml";
}

Res<Lock> load_formalization_lock(const std::filesystem::path& path) {
  struct stat st {};
  // Checked before reading, so a project that has no lock yet starts from an empty one, while a
  // file that exists but cannot be read is still reported.
  if (::stat(path.c_str(), &st) != 0) return Lock{};
  auto text = fs::read_file(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto lock = t::read_document(*text, read_lock);
  if (!lock) return tl::unexpected(lock.error().to_error());
  return std::move(*lock);
}

std::string format_formalization_lock(const Lock& lock) {
  t::Table bindings;
  // The map iterates in byte order of the ids, so equal locks give equal text and a changed entry
  // leaves the order of the others alone.
  for (const auto& [id, e] : lock.bindings) {
    t::Table entry;
    entry.set("lean_decl", e.lean_decl);
    entry.set("lean_type_hash", e.lean_type_hash);
    entry.set("latex_statement_hash", e.latex_statement_hash);
    entry.set("axioms", string_array(e.axioms));
    entry.set("approved_by", e.approved_by);
    entry.set("approved_at", e.approved_at);
    entry.set_opt("signature", e.signature);
    entry.set("trust_level", e.trust_level);
    entry.set("glosser_version", e.glosser_version);
    entry.set_opt("spec_name", e.spec_name);
    // Left out when empty; the reader's default for this key is an empty list, so nothing is lost.
    // `axioms` is written even when empty because the reader requires it.
    if (!e.iff_axioms.empty()) entry.set("iff_axioms", string_array(e.iff_axioms));
    bindings.set(id, std::move(entry));
  }
  t::Table root;
  root.set("bindings", std::move(bindings));
  return t::to_toml(root);
}

Status save_formalization_lock(const std::filesystem::path& path, const Lock& lock) {
  // A bare file name has an empty parent path, and there is then no directory to create.
  if (path.has_parent_path()) {
    auto made = fs::create_dirs(path.parent_path());
    if (!made) return made;
  }
  fs::AtomicWriteOptions opts;
  // Replacing the file keeps the permissions someone has set on the existing lock.
  opts.keep_existing_mode = true;
  return fs::write_file_atomic(path, format_formalization_lock(lock), opts);
}

}  // namespace tamrow::compose::formal
