// The release manifest reader and release version order over any bytes.
// A manifest that reads, written out again (by a writer of this file's
// own) in another member order, reads equal; and
// the updater's "is this newer" answer agrees with the order of the
// versions it names. Text that is no manifest is read as release versions,
// one a line: a version that parses prints as text that parses equal, and
// the order over them is a total order (reflexive, antisymmetric,
// transitive, equal only for equal versions).

#include "daemon/update/version.hpp"
#include "fuzz_check.hpp"
#include "paths/components.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace update = tamrow::update;

namespace {

namespace paths = tamrow::paths;

// The manifest as JSON, members in reverse order of the reader's and the
// components given by position where `positional` says so.
std::string write_manifest(const paths::Manifest& m, bool positional) {
  nlohmann::ordered_json targets = nlohmann::ordered_json::object();
  for (const auto& [triple, t] : m.targets)
    targets[triple] = {{"size", t.size}, {"sha256", t.sha256}, {"sig", t.sig}, {"tarball", t.tarball}};
  nlohmann::ordered_json components = nlohmann::ordered_json::array();
  for (const auto& c : m.components) {
    const char* kind = c.kind == paths::ComponentKind::Binary ? "binary" : "python_crate";
    const char* sub = c.subsystem == paths::ComponentSubsystem::Ocr  ? "ocr"
                      : c.subsystem == paths::ComponentSubsystem::Ml ? "ml"
                                                                     : "pdf";
    if (positional)
      components.push_back({c.name, c.path, c.sha256, kind, sub});
    else
      components.push_back(
          {{"subsystem", sub}, {"kind", kind}, {"sha256", c.sha256}, {"path", c.path}, {"name", c.name}});
  }
  nlohmann::ordered_json doc = {
      {"components", components}, {"targets", targets}, {"git_sha", m.git_sha}, {"version", m.version}};
  return doc.dump();
}

int sign(int v) { return (v > 0) - (v < 0); }

// Every version that parses (after its "v" characters) prints as text that
// parses to the same version.
void check_version_text(std::string_view text) {
  auto v = update::parse_semver(update::strip_v(text));
  if (!v) {
    FUZZ_CHECK(!v.error().message().empty());
    return;
  }
  auto again = update::parse_semver(v->text());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *v);
  FUZZ_CHECK(update::compare_versions(*v, *again) == 0);
}

void check_order(const std::vector<update::SemVer>& vs) {
  for (const auto& a : vs) {
    FUZZ_CHECK(update::compare_versions(a, a) == 0);
    for (const auto& b : vs) {
      const int ab = sign(update::compare_versions(a, b));
      FUZZ_CHECK(ab == -sign(update::compare_versions(b, a)));
      FUZZ_CHECK((ab == 0) == (a == b));
      // Only a higher major number is a major step, and so on down.
      if (ab < 0 && a.major < b.major) FUZZ_CHECK(update::bump_between(a, b) == update::UpdateBump::Major);
      if (ab < 0 && a.major == b.major && a.minor < b.minor)
        FUZZ_CHECK(update::bump_between(a, b) == update::UpdateBump::Minor);
      if (ab < 0 && a.major == b.major && a.minor == b.minor)
        FUZZ_CHECK(update::bump_between(a, b) == update::UpdateBump::Patch);
      for (const auto& c : vs) {
        const int bc = sign(update::compare_versions(b, c));
        if (ab <= 0 && bc <= 0) FUZZ_CHECK(update::compare_versions(a, c) <= 0);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  auto manifest = paths::parse_manifest(text);
  if (manifest) {
    for (const bool positional : {false, true}) {
      auto again = paths::parse_manifest(write_manifest(*manifest, positional));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *manifest);
    }
    check_version_text(manifest->version);
    // The running version against the announced one, as the release check
    // asks it: "newer" exactly when both parse and the release ranks above.
    for (const std::string_view running : {"0.0.0", "0.3.7", "1.0.0-rc.1", "18446744073709551615.0.0"}) {
      auto current = update::parse_semver(running);
      FUZZ_CHECK(current.has_value());
      auto announced = update::parse_semver(update::strip_v(manifest->version));
      const bool newer = announced && update::compare_versions(*announced, *current) > 0;
      FUZZ_CHECK(update::compare_release_versions(running, manifest->version) == newer);
    }
    return 0;
  }
  FUZZ_CHECK(!manifest.error().message().empty());

  // Not a manifest: release versions, one a line (a few, so that the order
  // checks over every triple stay cheap).
  std::vector<update::SemVer> versions;
  std::string_view rest = text;
  while (!rest.empty() && versions.size() < 12) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    check_version_text(line);
    if (auto v = update::parse_semver(update::strip_v(line))) versions.push_back(std::move(*v));
  }
  check_order(versions);
  return 0;
}
