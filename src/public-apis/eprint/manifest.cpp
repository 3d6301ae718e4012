// manifest.json of an e-print bundle: its JSON form, the reader used before
// every fetch, and the two updates of one member group.

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "public-apis/eprint/fetcher.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tamrow::public_apis::eprint {

namespace fsys = std::filesystem;

namespace {

// The text form as read; times and the kind are checked afterwards.
struct RawKind {
  // One of `latex`, `pdf_only` or `unknown`; deserialize_bundle_manifest refuses other text. It
  // decides which of the two members below is looked at.
  std::string kind;
  // Read for `latex`, where it may be absent or null. With another kind a value here is dropped
  // without an error.
  std::optional<std::string> main_tex;
  // Optional here so that the other kinds can leave it out, yet required once the kind is
  // `unknown`; that rule is applied after parsing.
  std::optional<std::string> peek_first_bytes_hex;
};
struct RawManifest {
  std::string id;
  std::uint32_t version = 0;
  std::string tarball_hash;
  RawKind kind;
  std::optional<std::string> license;
  std::string fetched_at;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint32_t> latest_version_snapshot;
  std::optional<std::string> snapshot_taken_at;
};

// The record is a function-local static, so it is built on the first call and later calls get a
// reference to the same object.
const json::Record<RawKind>& json_record(json::Tag<RawKind>) {
  static const auto r = json::Record<RawKind>("SourceKind")
                            .field("kind", &RawKind::kind)
                            .field("main_tex", &RawKind::main_tex)
                            .field("peek_first_bytes_hex", &RawKind::peek_first_bytes_hex);
  return r;
}
const json::Record<RawManifest>& json_record(json::Tag<RawManifest>) {
  static const auto r = json::Record<RawManifest>("BundleManifest")
                            .field("id", &RawManifest::id)
                            .field("version", &RawManifest::version)
                            .field("tarball_hash", &RawManifest::tarball_hash)
                            .field("kind", &RawManifest::kind)
                            .field("license", &RawManifest::license)
                            .field("fetched_at", &RawManifest::fetched_at)
                            .field("size_bytes", &RawManifest::size_bytes)
                            .field("latest_version_snapshot", &RawManifest::latest_version_snapshot)
                            .field("snapshot_taken_at", &RawManifest::snapshot_taken_at);
  return r;
}

// Gives failures found after parsing the same type as the parser's own, so callers of
// deserialize_bundle_manifest handle one kind of error.
json::JsonError data_error(std::string text) {
  json::JsonError e;
  e.category = json::JsonError::Category::Data;
  e.text = std::move(text);
  return e;
}

// The message quotes the rejected text as well as the parser's reason, because RawManifest holds
// two times and the reason alone would not show which value was bad.
json::JResult<time::UtcTime> read_time(const std::string& text) {
  auto t = time::parse_rfc3339(text);
  if (!t)
    return json::jfail(data_error(fmt::format("invalid date-time `{}`: {}", text, time::to_string(t.error()))));
  return *t;
}

// Writes exactly one value, null when there is no time. The caller has already written the key, so
// writing nothing would leave that key without a value.
void write_time(json::Writer& w, const std::optional<time::UtcTime>& t) {
  if (t) w.string(time::format_rfc3339(*t)); else w.null();
}

Result<void, FetchError> io_fail(Error e) {
  FetchError f;
  f.kind = FetchError::Kind::Io;
  f.detail = e.message();
  return tl::unexpected(std::move(f));
}

// Read, parse, change in memory, write the whole file back. `change` runs at most once, after a
// successful parse, and a failure to read or parse returns before anything is written. Only what
// BundleManifest holds goes back into the file, so a new member must be added to RawManifest, the
// serializer and the deserializer together, or an update of some other member drops it.
template <class Change>
Result<void, FetchError> update_manifest(const fsys::path& cache_root, std::string_view id, std::uint32_t version,
                                         Change change) {
  auto dir = eprint_bundle_dir(cache_root, id, version);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  const fsys::path path = *dir / "manifest.json";
  auto text = fs::read_file(path);
  if (!text) return io_fail(std::move(text.error()));
  auto m = deserialize_bundle_manifest(*text);
  // A corrupt manifest is an error here, with the parser's details attached, whereas
  // load_cached_bundle_manifest treats it as a missing one: an update has nothing to fall back on.
  if (!m) {
    FetchError f;
    f.kind = FetchError::Kind::Json;
    f.json = m.error();
    return tl::unexpected(std::move(f));
  }
  change(*m);
  if (auto w = fs::write_file_atomic(path, serialize_bundle_manifest(*m)); !w) return io_fail(std::move(w.error()));
  return {};
}

}  // namespace

// A main file `main.tex` gives `Latex { main_tex: Some("main.tex") }`; the doubled braces in the
// format strings are literal ones. Quotes and backslashes are escaped, so `a"b` becomes `"a\"b"`,
// and other characters pass through as they are.
std::string describe_source_kind(const SourceKind& kind) {
  auto quoted = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  if (const auto* l = std::get_if<LatexSource>(&kind))
    return l->main_tex ? fmt::format("Latex {{ main_tex: Some({}) }}", quoted(*l->main_tex))
                       : std::string("Latex { main_tex: None }");
  if (std::holds_alternative<PdfOnlySource>(kind)) return "PdfOnly";
  // The two tests above leave UnknownSource as the remaining case. If SourceKind gained another
  // alternative, std::get would throw here.
  return fmt::format("Unknown {{ peek_first_bytes_hex: {} }}", quoted(std::get<UnknownSource>(kind).peek_first_bytes_hex));
}

// Absent optional values are written as null instead of being left out, so the top-level keys are
// the same in every manifest. The strings for the kind must match those compared in
// deserialize_bundle_manifest, or a written manifest could not be read back.
std::string serialize_bundle_manifest(const BundleManifest& m) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("id").string(m.id);
  w.key("version").unsigned_integer(m.version);
  w.key("tarball_hash").string(m.tarball_hash);
  w.key("kind").begin_object();
  if (const auto* l = std::get_if<LatexSource>(&m.kind)) {
    w.key("kind").string("latex");
    w.key("main_tex");
    if (l->main_tex) w.string(*l->main_tex); else w.null();
  } else if (std::holds_alternative<PdfOnlySource>(m.kind)) {
    w.key("kind").string("pdf_only");
  } else {
    w.key("kind").string("unknown");
    w.key("peek_first_bytes_hex").string(std::get<UnknownSource>(m.kind).peek_first_bytes_hex);
  }
  w.end_object();
  w.key("license");
  if (m.license) w.string(*m.license); else w.null();
  w.key("fetched_at").string(time::format_rfc3339(m.fetched_at));
  w.key("size_bytes").unsigned_integer(m.size_bytes);
  w.key("latest_version_snapshot");
  if (m.latest_version_snapshot) w.unsigned_integer(*m.latest_version_snapshot); else w.null();
  w.key("snapshot_taken_at");
  write_time(w, m.snapshot_taken_at);
  w.end_object();
  return out;
}

// Works in two steps: the JSON is first read into RawManifest, then the kind and the times are
// checked while the values are moved over. The first failure is returned, so a manifest with both
// a bad kind and a bad time reports the kind.
json::JResult<BundleManifest> deserialize_bundle_manifest(std::string_view text) {
  auto raw = json::from_text<RawManifest>(text);
  if (!raw) return json::jfail(raw.error());
  BundleManifest m;
  m.id = std::move(raw->id);
  m.version = raw->version;
  m.tarball_hash = std::move(raw->tarball_hash);
  if (raw->kind.kind == "latex") {
    m.kind = LatexSource{std::move(raw->kind.main_tex)};
  } else if (raw->kind.kind == "pdf_only") {
    m.kind = PdfOnlySource{};
  } else if (raw->kind.kind == "unknown") {
    if (!raw->kind.peek_first_bytes_hex) return json::jfail(data_error("missing field `peek_first_bytes_hex`"));
    m.kind = UnknownSource{std::move(*raw->kind.peek_first_bytes_hex)};
  } else {
    return json::jfail(data_error(fmt::format("unknown variant `{}`, expected one of `latex`, `pdf_only`, `unknown`",
                                              raw->kind.kind)));
  }
  m.license = std::move(raw->license);
  auto at = read_time(raw->fetched_at);
  if (!at) return json::jfail(at.error());
  m.fetched_at = *at;
  m.size_bytes = raw->size_bytes;
  m.latest_version_snapshot = raw->latest_version_snapshot;
  // An absent time is fine, but one that is present and malformed fails the whole manifest.
  if (raw->snapshot_taken_at) {
    auto snap = read_time(*raw->snapshot_taken_at);
    if (!snap) return json::jfail(snap.error());
    m.snapshot_taken_at = *snap;
  }
  return m;
}

// Every failure comes back as an empty optional, which the caller takes as not cached. A bad id or
// an unreadable file is silent, since a missing manifest is the ordinary first-time case; a file
// that exists but does not parse is reported.
std::optional<BundleManifest> load_cached_bundle_manifest(const fsys::path& cache_root, std::string_view id,
                                                          std::uint32_t version,
                                                          const std::function<void(std::string_view)>& warn) {
  auto dir = eprint_bundle_dir(cache_root, id, version);
  if (!dir) return std::nullopt;
  const fsys::path path = *dir / "manifest.json";
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  auto m = deserialize_bundle_manifest(*text);
  if (!m) {
    const std::string line = fmt::format("tamrow-public-apis::eprint: corrupt manifest at {} ({}); re-fetching",
                                         fs::display(path), m.error().message());
    // An empty `warn` function would throw if called, so the line goes to stderr instead.
    if (warn) warn(line); else std::fprintf(stderr, "%s\n", line.c_str());
    return std::nullopt;
  }
  return std::move(*m);
}

// Passing no license stores null, clearing an earlier one. The lambda moves from `license`, which
// is sound because update_manifest calls it no more than once.
Result<void, FetchError> set_bundle_manifest_license(const fsys::path& cache_root, std::string_view id,
                                                     std::uint32_t version, std::optional<std::string> license) {
  return update_manifest(cache_root, id, version, [&](BundleManifest& m) { m.license = std::move(license); });
}

// Both members are replaced together. Without `at` the old time is cleared, so a time from an
// earlier snapshot cannot stay beside the new version number.
Result<void, FetchError> record_latest_version_snapshot(const fsys::path& cache_root, std::string_view id,
                                                        std::uint32_t version, std::uint32_t latest,
                                                        std::optional<time::UtcTime> at) {
  return update_manifest(cache_root, id, version, [&](BundleManifest& m) {
    m.latest_version_snapshot = latest;
    m.snapshot_taken_at = at;
  });
}

}  // namespace tamrow::public_apis::eprint
