/*
 * Judges Lean work in two ways and turns each into a record. verify() finds the artefact, then
 * either runs lean on the whole file and goes by its exit status and output, or, when the request
 * names an entry, runs the extractor script for the enclosing project and goes by the facts
 * reported for that declaration. Both ways end in finish_record, so a failed check is still a
 * record, while a run that could not be judged is an error.
 */
#include "base/files.hpp"
#include "base/text.hpp"
#include "compose/formal/extractor.hpp"
#include "verifier-api/backends.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace tamrow::verifier {

namespace stdfs = std::filesystem;

namespace {

// The guard keeps a negative difference from wrapping to a huge unsigned number. Part milliseconds
// are cut off, so 1.9 ms counts as 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto end = std::chrono::steady_clock::now();
  if (end < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

// Lean only warns about sorry and can still exit with zero, so the exit status does not show it;
// the message is looked for in both quote styles.
bool mentions_sorry(std::string_view combined) {
  return combined.find("uses `sorry`") != std::string_view::npos ||
         combined.find("uses 'sorry'") != std::string_view::npos;
}

// verify_declaration deals with TimedOut before it calls this. Of the kinds left, only
// ToolchainNotFound keeps its meaning; the rest become Encoding.
VerifierError from_runner(const compose::formal::VerifierError& e) {
  using K = compose::formal::VerifierErrorKind;
  return verifier_error(e.kind == K::ToolchainNotFound ? VerifierErrorKind::ToolchainNotFound
                                                       : VerifierErrorKind::Encoding,
                        e.text);
}

}  // namespace

// Components are compared as spelled, with no links resolved. With /p/lakefile.toml present,
// /p/Foo/Bar.lean gives the root /p and the module Foo.Bar.
LeanTarget lean_target(const stdfs::path& artefact, const stdfs::path& fallback_root) {
  LeanTarget t{fallback_root, {}};
  for (stdfs::path dir = artefact.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    // Only a TOML lakefile marks the project: the extractor run reads it.
    if (fs::stat_of(dir / "lakefile.toml")) {
      t.project_root = dir;
      break;
    }
    // The root directory is its own parent, so without this stop an absolute path with no
    // lakefile.toml above it would loop for ever. A relative path ends at the empty path instead.
    if (dir == dir.parent_path()) break;
  }

  // The path below the project root, or the whole path when the root is not
  // a prefix of it; then its last extension goes and the components are
  // joined with dots.
  stdfs::path rel;
  auto a = artefact.begin();
  bool prefix = true;
  for (auto r = t.project_root.begin(); r != t.project_root.end(); ++r, ++a) {
    if (r->empty()) continue;  // a trailing separator
    if (a == artefact.end() || *a != *r) {
      prefix = false;
      break;
    }
  }
  if (prefix) {
    for (; a != artefact.end(); ++a) rel /= *a;
  } else {
    rel = artefact;
  }
  if (rel.has_filename()) rel.replace_extension();
  std::string module;
  for (const auto& part : rel) {
    if (part.empty()) continue;
    std::string name = part == "/" ? std::string("/") : text::from_utf8_lossy(part.native());
    if (!module.empty()) module += '.';
    module += name;
  }
  t.module = std::move(module);
  return t;
}

VResult<std::string> LeanVerifier::version() const {
  return probe_version({lean_, "--version"}, "lean --version failed", settings_);
}

VResult<VerificationRecord> LeanVerifier::verify(const stdfs::path& root, const VerificationRequest& request) const {
  auto path = locate_artefact(root, request);
  if (!path) return tl::unexpected(std::move(path.error()));
  if (request.entry) return verify_declaration(root, *path, request);
  return verify_file(*path, request);
}

VResult<VerificationRecord> LeanVerifier::verify_file(const stdfs::path& path, const VerificationRequest& request) const {
  std::vector<std::string> argv{lean_, path.string()};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  auto ran = run_tool(std::move(argv), settings_);
  if (!ran) return tl::unexpected(std::move(ran.error()));
  // Joined so that a sorry message counts whichever stream it came on. run_tool has already added
  // any stop note to err, so the note is hashed too.
  const std::string combined = ran->out + "\n" + ran->err;
  const bool failed = !ran->exited_zero || (reject_sorry_ && mentions_sorry(combined));
  const auto status = failed ? VerificationStatus::Failed : VerificationStatus::Verified;
  const std::string hashed(text::trim(combined));
  return finish_record(*this, request, status, hashed, std::move(ran->out), std::move(ran->err), ran->runtime_ms);
}

// reject_sorry_ has no say here: a declaration that uses sorry fails in any case. The entry must
// be set, which verify() has checked.
VResult<VerificationRecord> LeanVerifier::verify_declaration(const stdfs::path& root, const stdfs::path& path,
                                                             const VerificationRequest& request) const {
  const auto start = std::chrono::steady_clock::now();
  const LeanTarget target = lean_target(path, root);
  const std::string& entry = *request.entry;

  auto script = compose::formal::write_lean_extractor();
  if (!script) return tl::unexpected(verifier_error(VerifierErrorKind::Io, script.error().message()));
  auto facts = compose::formal::run_lake_env_lean(target.project_root, script->path(), target.module, {entry},
                                                  compose::formal::LakeRunOptions{settings_.check_limit});
  if (!facts) {
    // This record hashes an empty text and names the limit only in stderr, so timeouts of one
    // declaration hash alike under different limits.
    if (facts.error().kind != compose::formal::VerifierErrorKind::TimedOut)
      return tl::unexpected(from_runner(facts.error()));
    // A run that ran out is a failed check, as for the other backends.
    return finish_record(*this, request, VerificationStatus::Failed, "", "",
                         fmt::format("timed out after {} s", seconds_text(settings_.check_limit)), elapsed_ms(start));
  }
  // A request that sets its own axioms replaces the defaults whole, even with an empty set;
  // nothing is merged.
  const auto allowed = request.allowed_axioms.value_or(default_allowed_axioms());

  // Facts that lack the exact name asked for are an error. The NotFound status below is for facts
  // that are there but say the name did not resolve.
  const auto found = std::find_if(facts->begin(), facts->end(), [&](const auto& f) { return f.decl == entry; });
  if (found == facts->end())
    return tl::unexpected(verifier_error(VerifierErrorKind::Encoding, fmt::format("no facts for {}", entry)));

  VerificationStatus status = VerificationStatus::Verified;
  if (!found->resolved) status = VerificationStatus::NotFound;
  else if (found->uses_sorry) status = VerificationStatus::Failed;
  else if (!axioms_allowed(found->axioms, allowed)) status = VerificationStatus::Failed;
  // Taken before finish_record, which starts lean again for its version, so that probe is not
  // counted.
  const std::uint64_t runtime_ms = elapsed_ms(start);

  // The hash covers the written facts, while the stdout field carries type_pp, so the two differ
  // on purpose from a whole-file check.
  auto record = finish_record(*this, request, status, compose::formal::write_formal_facts(*found), found->type_pp, "", runtime_ms);
  record.facts = *found;
  return record;
}

}  // namespace tamrow::verifier
