/*
 * Serves one version of an e-print from the disk cache, or downloads, unpacks and records it
 * there. fetch_eprint_bundle checks the identifier, looks for a manifest, and only then waits on
 * the limiter and sends a request. A fresh body passes through unpacking and main-file detection
 * before the manifest is written. Cached and fresh bundles both leave through
 * bundle_from_manifest, so callers get the same shape either way. Refusals by the server and
 * transport failures are returned as outcomes, while bad identifiers, disk failures and unpack
 * failures are errors.
 */
#include "public-apis/eprint/fetcher.hpp"

#include "public-apis/lookup.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/url.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tamrow::public_apis::eprint {

namespace fsys = std::filesystem;

namespace {

tl::unexpected<FetchError> io_fail(std::string detail) {
  FetchError f;
  f.kind = FetchError::Kind::Io;
  f.detail = std::move(detail);
  return tl::unexpected(std::move(f));
}

// Carries a failed exchange as an ordinary outcome with its text, so the caller finds it in the
// result's value and not in its error.
FetchOutcome unknown(std::string text) {
  FetchOutcome o;
  o.kind = FetchOutcome::Kind::Unknown;
  o.unknown = std::move(text);
  return o;
}

// Compares whole path components, so "/data/cache" is not a prefix of "/data/cache2/x" as it would
// be in a plain string comparison.
bool is_prefix_of(const fsys::path& prefix, const fsys::path& p) {
  auto pi = p.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it, ++pi) {
    if (it->empty() && std::next(it) == prefix.end()) break;  // a trailing "/"
    if (pi == p.end() || *pi != *it) return false;
  }
  return true;
}

// Tries three sources in order: the stored path if it still exists under root, the same relative
// path under the new root, then a new detection. With root "/new/a/v1/unpacked", a stored
// "/old/a/v1/unpacked/src/main.tex" becomes "/new/a/v1/unpacked/src/main.tex" if that file exists.
std::optional<std::string> rebased_main_tex(const fsys::path& root, const std::string& stored) {
  const fsys::path p(stored);
  std::error_code ec;
  // The error-code overload makes a failed check return false instead of throwing, so the later
  // steps still get their turn.
  if (is_prefix_of(root, p) && fsys::exists(p, ec)) return stored;
  // A cache moved with its data root: the part after "unpacked" still holds.
  auto it = p.begin();
  for (; it != p.end(); ++it)
    if (*it == "unpacked") break;
  if (it != p.end()) {
    fsys::path rest;
    for (++it; it != p.end(); ++it) rest /= *it;
    // Empty when the stored path ends at "unpacked" itself, which names no file.
    if (!rest.empty()) {
      const fsys::path candidate = root / rest;
      // Only inside the bundle: a stored "unpacked/../../x" must not lead out.
      const bool inside = std::none_of(rest.begin(), rest.end(), [](const fsys::path& c) { return c == ".."; });
      if (inside && fsys::is_regular_file(candidate, ec)) return candidate.string();
    }
  }
  // A detection error is treated like finding nothing, since this function can only report a path
  // or none.
  auto found = find_main_tex(root);
  if (found && *found) return (*found)->string();
  return std::nullopt;
}

}  // namespace

std::string FetchError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("io: {}", detail);
    case Kind::Unpack: return fmt::format("unpack: {}", unpack.message());
    case Kind::Json: return fmt::format("json: {}", json.message());
    case Kind::Http: return fmt::format("http transport: {}", detail);
    case Kind::BadId: return fmt::format("identifier `{}` cannot name a cache directory", detail);
  }
  return "fetch error";
}

EprintFetcher build_eprint_http_client(std::string_view base_url, fsys::path cache_root,
                                       std::optional<std::string_view> contact) {
  EprintFetcher f;
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  f.base_url = std::string(base_url);
  f.cache_root = std::move(cache_root);
  // An empty contact counts as none, so the user agent does not end up with a blank address.
  const std::string_view mail = contact && !contact->empty() ? *contact : kPlaceholderContact;
  f.user_agent = fmt::format("tamrow-cite/0.1 (mailto:{})", mail);
  return f;
}

bool is_safe_cache_id(std::string_view id) {
  if (id.empty() || id.starts_with('/')) return false;
  if (id.find('\0') != std::string_view::npos || id.find('\\') != std::string_view::npos) return false;
  // The bound includes id.size() so that a trailing slash is seen: for "a/" the second pass starts
  // at 2, finds an empty part and rejects it. Without a trailing slash, pos ends at size + 1 and
  // the loop stops.
  for (std::size_t pos = 0; pos <= id.size();) {
    const std::size_t slash = std::min(id.find('/', pos), id.size());
    const std::string_view part = id.substr(pos, slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = slash + 1;
  }
  return true;
}

Result<fsys::path, FetchError> eprint_bundle_dir(const fsys::path& cache_root, std::string_view id,
                                                 std::uint32_t version) {
  // The check must precede the join, because appending an absolute path with "/" would discard
  // cache_root. An identifier may span directories: "math/0309136" at version 2 gives
  // math/0309136/v2 under the cache root.
  if (!is_safe_cache_id(id)) {
    FetchError f;
    f.kind = FetchError::Kind::BadId;
    f.detail = std::string(id);
    return tl::unexpected(std::move(f));
  }
  return cache_root / fsys::path(std::string(id)) / fmt::format("v{}", version);
}

FetchedBundle bundle_from_manifest(const fsys::path& bundle_dir, const BundleManifest& m) {
  FetchedBundle b;
  b.id = m.id;
  b.version = m.version;
  b.root = bundle_dir / "unpacked";
  b.kind = m.kind;
  // Changes only the bundle's copy and leaves the manifest as it was. A manifest that recorded no
  // main file keeps none; detection is not run again for it.
  if (auto* l = std::get_if<LatexSource>(&b.kind); l && l->main_tex) l->main_tex = rebased_main_tex(b.root, *l->main_tex);
  b.tarball_hash = m.tarball_hash;
  b.license = m.license;
  b.size_bytes = m.size_bytes;
  b.fetched_at = m.fetched_at;
  return b;
}

Result<FetchOutcome, FetchError> fetch_eprint_bundle(EprintFetcher& f, std::string_view id, std::uint32_t version) {
  auto dir = eprint_bundle_dir(f.cache_root, id, version);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  // Comes before the limiter, so a cache hit costs no wait. The outcome is Cached whatever the
  // source kind, so a PDF-only bundle must then be recognised by its bundle kind.
  if (auto cached = load_cached_bundle_manifest(f.cache_root, id, version, f.warn)) {
    FetchOutcome o;
    o.kind = FetchOutcome::Kind::Cached;
    o.bundle = bundle_from_manifest(*dir, *cached);
    return o;
  }

  const std::string url = fmt::format("{}/e-print/{}v{}", f.base_url, id, version);
  if (auto host = url::host(url); host && f.limiter != nullptr) f.limiter->wait(*host);
  http::Request req;
  req.method = http::Method::Get;
  req.url = url;
  req.user_agent = f.user_agent;
  req.timeout = f.timeout;
  req.max_body_bytes = static_cast<std::size_t>(f.max_body_bytes);
  auto resp = f.client.send(req);
  if (!resp) {
    // A body cut short or too large arrives as an error, never as a bundle.
    const auto k = resp.error().kind;
    // Separates a reply whose body failed from a request that got no usable reply; both texts
    // begin with the stage that failed.
    if (k == http::HttpErrorKind::BodyRead || k == http::HttpErrorKind::BodyTooLarge)
      return unknown(fmt::format("body: {}", resp.error().message()));
    return unknown(fmt::format("transport: {}", resp.error().message()));
  }
  const long status = resp->status;
  // Nothing has been written to the cache yet, so this and the other refusals are not remembered
  // and a later call asks again.
  if (status == 404) return FetchOutcome{FetchOutcome::Kind::NotFound, std::nullopt, {}, 0};
  if (status == 429 || status == 503)
    return FetchOutcome{FetchOutcome::Kind::RateLimited, std::nullopt, {}, kRateLimitedWaitSecs};
  if (status < 200 || status > 299) return unknown(fmt::format("status {}", http::status_text(status)));
  const std::string& body = resp->body;

  // Without a manifest the directory is a partial earlier attempt: start
  // it afresh, or its files would collide with this unpack's.
  const fsys::path unpacked = *dir / "unpacked";
  std::error_code ec;
  // A directory that does not exist is not an error here, so a first fetch passes through the same
  // step.
  fsys::remove_all(unpacked, ec);
  if (ec) return io_fail(fmt::format("clear {}: {}", fs::display(unpacked), ec.message()));
  if (auto c = fs::create_private_dirs(unpacked); !c) return io_fail(c.error().message());

  auto unpacked_result = unpack_eprint_body(body, unpacked, f.caps);
  if (!unpacked_result) {
    FetchError e;
    e.kind = FetchError::Kind::Unpack;
    e.unpack = std::move(unpacked_result.error());
    return tl::unexpected(std::move(e));
  }
  // Hashes the body as received, the same bytes that go into body.bin, and not the unpacked files.
  const std::string hash = hash::blake3_hex(body);
  if (auto w = fs::write_file_atomic(*dir / "body.bin", body); !w) return io_fail(w.error().message());

  SourceKind kind;
  if (std::holds_alternative<UnpackedTar>(*unpacked_result) ||
      std::holds_alternative<UnpackedSingleFile>(*unpacked_result)) {
    // Two layers: the outer one reports a failed scan, which ends the fetch, and the inner one is
    // none when no main file was found, which is still recorded as a LaTeX source.
    auto main = find_main_tex(unpacked);
    if (!main) return io_fail(main.error().message());
    kind = LatexSource{*main ? std::optional<std::string>((**main).string()) : std::nullopt};
  } else if (std::holds_alternative<UnpackedPdf>(*unpacked_result)) {
    kind = PdfOnlySource{};
  } else {
    // The only alternative left after the tests above, so std::get finds it.
    kind = UnknownSource{std::get<UnpackedUnrecognised>(*unpacked_result).peek_first_bytes_hex};
  }

  BundleManifest m;
  m.id = std::string(id);
  m.version = version;
  m.tarball_hash = hash;
  // Copied, not moved, because kind is examined again below to choose the outcome.
  m.kind = kind;
  m.fetched_at = f.clock->now();
  m.size_bytes = body.size();
  // A failure before this point records no new manifest, so the next call downloads again instead
  // of serving a half-written bundle.
  if (auto w = fs::write_file_atomic(*dir / "manifest.json", serialize_bundle_manifest(m)); !w)
    return io_fail(w.error().message());

  FetchOutcome o;
  o.bundle = bundle_from_manifest(*dir, m);
  // Empty means LaTeX sources without a main file. An UnknownSource falls through to Fetched, so
  // callers must look at the bundle's kind to notice it.
  if (std::holds_alternative<PdfOnlySource>(kind)) o.kind = FetchOutcome::Kind::PdfOnly;
  else if (const auto* l = std::get_if<LatexSource>(&kind); l && !l->main_tex) o.kind = FetchOutcome::Kind::Empty;
  else o.kind = FetchOutcome::Kind::Fetched;
  return o;
}

}  // namespace tamrow::public_apis::eprint
