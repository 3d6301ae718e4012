/*
 * Loads the manifest beside the program, finds worker components and checks digests and
 * signatures. The json_record and json_enum functions tie the manifest's keys and names to the
 * structs, and parse_manifest relies on them. new_component_locator takes a snapshot of the
 * manifest, PATH and HOME, which locate_component then walks in a fixed order where the first hit
 * wins. Along that walk from_manifest asks check_component_file for the digest check. Failures
 * while loading the manifest become an empty optional, so the search goes on without it.
 */
#include "paths/components.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace tamrow::paths {

// The JSON descriptions, found by argument-dependent lookup.
const json::Record<TargetArtifact>& json_record(json::Tag<TargetArtifact>) {
  // Built once on first use and returned by reference. A new struct member also needs a field here
  // to be part of the JSON form.
  static const auto r = json::Record<TargetArtifact>("TargetArtifact")
                            .field("tarball", &TargetArtifact::tarball)
                            .field("sig", &TargetArtifact::sig)
                            .field("sha256", &TargetArtifact::sha256)
                            .field("size", &TargetArtifact::size);
  return r;
}

const json::EnumNames<ComponentKind>& json_enum(json::Tag<ComponentKind>) {
  static const json::EnumNames<ComponentKind> n{
      {{ComponentKind::Binary, "binary"}, {ComponentKind::PythonCrate, "python_crate"}}};
  return n;
}

const json::EnumNames<ComponentSubsystem>& json_enum(json::Tag<ComponentSubsystem>) {
  static const json::EnumNames<ComponentSubsystem> n{{{ComponentSubsystem::Ocr, "ocr"},
                                                      {ComponentSubsystem::Ml, "ml"},
                                                      {ComponentSubsystem::Pdf, "pdf"}}};
  return n;
}

const json::Record<ComponentEntry>& json_record(json::Tag<ComponentEntry>) {
  static const auto r = json::Record<ComponentEntry>("ComponentEntry")
                            .field("name", &ComponentEntry::name)
                            .field("path", &ComponentEntry::path)
                            .field("sha256", &ComponentEntry::sha256)
                            .field("kind", &ComponentEntry::kind)
                            .field("subsystem", &ComponentEntry::subsystem);
  return r;
}

const json::Record<Manifest>& json_record(json::Tag<Manifest>) {
  // Only components is marked MayBeAbsent, so a manifest without that list still parses and the
  // locator simply finds no entry in it.
  static const auto r = json::Record<Manifest>("Manifest")
                            .field("version", &Manifest::version)
                            .field("git_sha", &Manifest::git_sha)
                            .field("targets", &Manifest::targets)
                            .field("components", &Manifest::components, json::MayBeAbsent);
  return r;
}

namespace {

namespace fsys = std::filesystem;

std::optional<fsys::path> parent_of(const std::optional<fsys::path>& exe) {
  // A bare file name has no directory part and gives none, which switches off the manifest,
  // program-directory and source-tree steps. "/opt/t/bin/prog" gives "/opt/t/bin".
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

// The manifest's entry for `subsystem`, when its file may be handed out.
std::optional<fsys::path> from_manifest(const Manifest& m, const fsys::path& dir,
                                        ComponentSubsystem subsystem) {
  for (const auto& entry : m.components) {
    if (entry.subsystem != subsystem) continue;
    // Only the first entry of the subsystem counts; one that fails its
    // digest is not run, and nothing else in the manifest stands in for it.
    if (!text::trim(entry.sha256).empty() && !check_component_file(entry, dir)) return std::nullopt;
    // The path operator drops dir when entry.path is absolute.
    const fsys::path listed = dir / entry.path;
    if (entry.kind == ComponentKind::Binary) return listed;
    // A Python package is listed by a file inside it, but callers get the package directory:
    // "ocr/main.py" gives dir/ocr.
    return listed.parent_path();
  }
  return std::nullopt;
}

}  // namespace

json::JResult<Manifest> parse_manifest(std::string_view text) { return json::from_text<Manifest>(text); }

std::optional<Manifest> load_component_manifest(const std::optional<fsys::path>& exe) {
  auto dir = parent_of(exe);
  if (!dir) return std::nullopt;
  auto text = fs::read_file(*dir / "manifest.json");
  if (!text) return std::nullopt;
  auto m = parse_manifest(*text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Later changes to PATH, HOME or manifest.json do not reach a locator that is already built.
ComponentLocator new_component_locator(const std::optional<fsys::path>& exe) {
  ComponentLocator loc;
  loc.exe = exe;
  loc.manifest = load_component_manifest(exe);
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      const auto colon = rest.find(':');
      // With "/a::/b" the pieces are "/a", an empty one that is skipped, and "/b". For the last
      // piece colon is npos, and substr then takes all that remains.
      const std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) loc.search_dirs.emplace_back(std::string(piece));
      // Must come before the remove_prefix: npos + 1 wraps to 0, so the loop would take the last
      // piece again without end.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME")) loc.search_dirs.push_back(fsys::path(home) / ".local/bin");
  return loc;
}

fsys::path locate_component(const ComponentLocator& locator, const std::optional<std::string>& override_value,
                            const std::optional<std::string>& legacy_override, ComponentSubsystem subsystem,
                            std::string_view name) {
  // Overrides return without a look at the file system, so a mistyped one comes back as it is. An
  // empty value counts as not given and lets the next step decide.
  if (override_value && !override_value->empty()) return fsys::path(*override_value);
  if (legacy_override && !legacy_override->empty()) return fsys::path(*legacy_override);
  const auto dir = parent_of(locator.exe);
  const std::string n(name);
  // Entry paths are relative to the program's directory, so the manifest is of use only when that
  // directory is known.
  if (dir && locator.manifest)
    if (auto p = from_manifest(*locator.manifest, *dir, subsystem)) return *p;
  if (dir && fs::path_exists(*dir / n)) return *dir / n;
  for (const auto& d : locator.search_dirs)
    if (fs::path_exists(d / n)) return d / n;
  if (dir) {
    fsys::path a = *dir;
    // Looks at the program's directory and at most five levels above it. For "/src/target/debug"
    // it tries that, "/src/target", "/src" and "/".
    for (int i = 0; i < 6; ++i) {
      if (fs::is_file(a / "Cargo.toml") && fs::is_dir(a / "crates" / n)) return a / "crates" / n;
      // The root is its own parent, so the comparison ends the climb there; a relative path ends
      // when no parent part is left.
      if (!a.has_parent_path() || a.parent_path() == a) break;
      a = a.parent_path();
    }
    return *dir / n;
  }
  return fsys::path(n);
}

std::string ComponentCheckError::message() const {
  // File names may hold bytes that are not UTF-8, so the path is converted for display only.
  const std::string shown = text::from_utf8_lossy(path.native());
  if (kind == Kind::Missing) return fmt::format("component `{}` missing at {}", name, shown);
  return fmt::format("component `{}` at {} has sha256 {}, manifest expects {}", name, shown, actual,
                     expected);
}

// An entry with a blank digest would come out as Mismatch here, because no digest equals the empty
// text. from_manifest therefore skips the call for such entries.
Result<void, ComponentCheckError> check_component_file(const ComponentEntry& entry,
                                                       const fsys::path& manifest_dir) {
  const fsys::path file = manifest_dir / entry.path;
  auto bytes = fs::read_file(file);
  // Any failed read counts as Missing, a file without read permission included.
  if (!bytes)
    return tl::unexpected(ComponentCheckError{ComponentCheckError::Kind::Missing, entry.name, file, {}, {}});
  if (sha256_hex_matches(*bytes, entry.sha256)) return {};
  // Hashes the same bytes again to report the actual digest, a cost paid only on a mismatch.
  return tl::unexpected(ComponentCheckError{ComponentCheckError::Kind::Mismatch, entry.name, file,
                                            entry.sha256, hex_encode_digest(hash::sha256(*bytes))});
}

bool sha256_hex_matches(std::span<const std::uint8_t> bytes, std::string_view expected_hex) {
  const std::string actual = hash::to_hex(hash::sha256(bytes));
  const std::string_view want = text::trim(expected_hex);
  // Only the expected side is lowered, so this depends on to_hex giving lower-case digits.
  return text::ascii_lower(want) == actual;
}

std::string hex_encode_digest(const std::array<std::uint8_t, 32>& digest) { return hash::to_hex(digest); }

std::optional<std::string> worker_tree_of_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string("/");
  // Without a slash the whole text is the first name: "main.py" gives "main.py", and
  // "ocr/lib/run.py" gives "ocr".
  const std::string_view first = path.substr(0, path.find('/'));
  if (first.empty() || !text::is_valid_utf8(first)) return std::nullopt;
  return std::string(first);
}

std::string join_base_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Only base is trimmed: "b//" and "x" give "b/x", while a leading slash in path is kept.
  return fmt::format("{}/{}", base, path);
}

bool verify_ed25519_signature(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                              std::span<const std::uint8_t> public_key) {
  // The key goes first here but last in this function's own parameters. All three are spans of the
  // same type, so the compiler would not notice a swap.
  auto ok = hash::ed25519_verify(public_key, signature, message);
  // An error from the verifier and a signature that does not match both become false, so callers
  // cannot tell them apart.
  return ok.has_value() && *ok;
}

}  // namespace tamrow::paths
