/*
 * Answers a lookup with a signed record, from the cache folder when it can and over HTTP
 * otherwise. The identifier is checked first, because it becomes part of both the request address
 * and the cache path. Either source then passes the same three steps: parse, rebuild the signed
 * text and verify it, and compare the subject with the identifier asked for. A reply is stored
 * only after all three, and a stored file goes through them again on its next use. Failures travel
 * as a ReceptionError, whose kind decides which of its fields the message uses.
 */
#include "daemon/reception/lookup.hpp"

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "paths/built_in_keys.hpp"
#include "paths/components.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tamrow::daemon::reception {

namespace {

// For kinds whose message needs the detail alone; fail_for also records the identifier.
tl::unexpected<ReceptionError> fail_with(ReceptionError::Kind kind, std::string detail) {
  ReceptionError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return tl::unexpected(std::move(e));
}

tl::unexpected<ReceptionError> fail_for(ReceptionError::Kind kind, std::string_view id, std::string detail = {}) {
  ReceptionError e;
  e.kind = kind;
  e.canonical_id = std::string(id);
  e.detail = std::move(detail);
  return tl::unexpected(std::move(e));
}

// A view without a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// %XX escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view s) {
  // One pass, so decoded output is not decoded again: "%252E" becomes "%2E", not ".". The bound i
  // + 2 < size lets an escape end exactly at the last character, while a trailing "%2" is copied
  // as it is.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = text::hex_digit_value(s[i + 1]);
      const int lo = text::hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// `segment` with each %2E (either case) read as ".".
std::string dots_decoded(std::string_view segment) {
  // Other escapes stay encoded, as only dot segments matter to the caller: "%2e%2E" gives "..",
  // while "%2F" is left alone.
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
        (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      out.push_back('.');
      i += 2;
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

// Covers the C0 range, DEL and the C1 range, so it needs a decoded code point rather than a single
// byte of UTF-8.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The order of the keys is part of the signed bytes. Moving one, or adding one out of byte order,
// makes valid signatures fail.
void write_signing_citation(json::Writer& w, const Citation& c) {
  w.begin_object();
  w.key("citing_id").string(c.citing_id);
  w.key("citing_kind").string(c.citing_kind);
  w.key("classification").begin_object();
  // The float widened exactly; a non-finite value is written as null.
  w.key("confidence").number(static_cast<double>(c.classification.confidence));
  w.key("function").string(function_text(c.classification.function));
  w.key("tier").string(tier_text(c.classification.tier));
  w.end_object();
  w.key("context").begin_object();
  w.key("paragraph").string(c.context.paragraph);
  w.key("section_path").string(c.context.section_path);
  w.key("sentence").string(c.context.sentence);
  w.end_object();
  w.key("evidence").begin_object();
  w.key("blake3").string(c.evidence.blake3);
  w.key("extracted_from").string(c.evidence.extracted_from);
  w.end_object();
  w.end_object();
}

// Age of a file last written at `mtime`, seen at `now`; a time in the
// future is age 0. Past about 290 years the age is saturated.
std::chrono::nanoseconds age_of(time::UtcTime mtime, time::UtcTime now) {
  if (mtime >= now) return std::chrono::nanoseconds(0);
  const std::int64_t secs = now.secs - mtime.secs;
  // A signed 64-bit count of nanoseconds ends near 9.22 billion seconds, so stopping at 9 billion
  // keeps the sum below from overflowing.
  if (secs > std::int64_t{9'000'000'000}) return std::chrono::nanoseconds::max();
  // The nanosecond difference may be negative and then borrows from the seconds: from 9 s + 900 ns
  // to 10 s + 100 ns is 1 s - 800 ns = 999,999,200 ns.
  return std::chrono::seconds(secs) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(mtime.nanos));
}

// "\"arxiv/2412.14740\" (version 2)", escaped for an error message.
std::string subject_text(const Subject& s) {
  std::string out = json::debug_quoted(s.kind + "/" + s.id);
  if (s.version) out += fmt::format(" (version {})", *s.version);
  return out;
}

// A fresh cache file whose subject names the identifier, or none when the
// lookup must ask the service (no file, a stale one, one of another work).
ReceptionResult<std::optional<ReceptionBlob>> read_cached(const ReceptionFetcher& f, const fs::Path& path,
                                                          std::string_view canonical_id) {
  auto st = fs::stat_of(path);
  // Whatever the reason stat fails, it counts as a miss and not as an error.
  if (!st) return std::optional<ReceptionBlob>{};
  const time::UtcTime mtime{static_cast<std::int64_t>(st->st_mtim.tv_sec), static_cast<std::uint32_t>(st->st_mtim.tv_nsec)};
  const time::Clock& clock = f.clock != nullptr ? *f.clock : time::system_clock();
  // A file exactly as old as the ttl still counts as fresh.
  if (age_of(mtime, clock.now()) > f.ttl) return std::optional<ReceptionBlob>{};

  // From here a file that cannot be read, parsed or verified ends the lookup with an error; the
  // service is not asked in its place. Only a missing or stale file, or one for another work,
  // falls through to the request.
  auto body = fs::read_regular_file(path, f.max_body_bytes, fs::FinalLink::Follow);
  if (!body) return fail_with(ReceptionError::Kind::Io, body.error().message());
  auto blob = parse_reception_blob(*body);
  if (!blob) return fail_with(ReceptionError::Kind::Parse, blob.error().message());
  if (auto ok = verify_reception_blob(*blob, f.verifying_key); !ok)
    return fail_with(ReceptionError::Kind::SignatureFailed, "(cached) " + ok.error());
  // A verified record of another work (an identifier that shares the file
  // name) is no answer for this one.
  if (!subject_names(blob->subject, canonical_id)) return std::optional<ReceptionBlob>{};
  return std::optional<ReceptionBlob>(std::move(*blob));
}

}  // namespace

std::string ReceptionError::message() const {
  switch (kind) {
    case Kind::Http: return "HTTP request failed: " + detail;
    case Kind::NotInDataset: return "reception blob not found in dataset: " + canonical_id;
    case Kind::HttpStatus: return fmt::format("HTTP {} fetching {}", status, url);
    case Kind::Parse: return "reception blob JSON parse failed: " + detail;
    case Kind::SignatureFailed: return "signature verification failed: " + detail;
    case Kind::Io: return "io: " + detail;
    case Kind::InvalidPubkey: return "embedded INGEST_PUBKEY is invalid: " + detail;
    case Kind::CachePath: return "cache path resolution failed: " + detail;
    case Kind::InvalidIdentifier:
      return fmt::format("refused canonical identifier {}: {}", json::debug_quoted(canonical_id), detail);
    case Kind::SubjectMismatch:
      return fmt::format("reception blob is for {}, not {}", detail, json::debug_quoted(canonical_id));
  }
  // Reached only if kind holds a value outside the enumeration, since each enumerator returns
  // above.
  return detail;
}

ReceptionResult<ReceptionFetcher> new_reception_fetcher(std::string_view base_url) {
  auto root = paths::resolve_data_root();
  if (!root) return fail_with(ReceptionError::Kind::CachePath, "resolve cache dir: " + root.error().message());
  ReceptionFetcher f;
  f.cache_dir = *root / "cache" / "reception";
  f.base_url = std::string(base_url);
  f.user_agent = fmt::format("tamrow-daemon/{}", kProgramVersion);
  // The two timeouts have no default in the struct, so they must be set here.
  f.timeout = http::kDefaultTimeout;
  f.connect_timeout = http::kDefaultConnectTimeout;
  auto key = base64::decode(paths::kReceptionPublicKeyBase64);
  if (!key) return fail_with(ReceptionError::Kind::InvalidPubkey, key.error());
  // The copy below takes its length from the decoded key, so this check is what keeps it inside
  // the 32-byte array.
  if (key->size() != f.verifying_key.size())
    return fail_with(ReceptionError::Kind::InvalidPubkey,
                     fmt::format("expected 32 bytes, got {}", key->size()));
  std::memcpy(f.verifying_key.data(), key->data(), key->size());
  return f;
}

std::optional<std::string> identifier_problem(std::string_view id) {
  if (id.empty()) return "it is empty";
  // Must come before the loop, which steps through the text by decoded code points.
  if (!text::is_valid_utf8(id)) return "it is not UTF-8 text";
  for (std::size_t i = 0; i < id.size();) {
    const text::Decoded d = text::decode_next(id, i);
    if (is_control(d.cp)) return "it holds a control character";
    if (text::is_white_space(d.cp)) return "it holds white space";
    if (d.cp == '?') return "it holds \"?\"";
    if (d.cp == '#') return "it holds \"#\"";
    i += d.length;
  }
  // The segment loop would refuse a leading "/" too, as an empty segment; testing it here gives
  // the more exact reason.
  if (id.front() == '/') return "it starts with \"/\"";
  std::size_t start = 0;
  while (true) {
    // When no "/" is left, find returns npos and min turns it into the end of the text, so the
    // last segment is checked like the others. For "a/" the second turn starts at 2, takes an
    // empty segment and refuses the identifier.
    const std::size_t end = std::min(id.find('/', start), id.size());
    const std::string_view segment = id.substr(start, end - start);
    if (segment.empty()) return "it has an empty segment";
    // A server may decode %2E before it resolves dot segments.
    const std::string dots = dots_decoded(segment);
    if (dots == "." || dots == "..") return fmt::format("it has a \"{}\" segment", dots);
    if (end == id.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

bool subject_names(const Subject& subject, std::string_view canonical_id) {
  const std::string asked = percent_decoded(canonical_id);
  const std::string named = subject.kind + "/" + subject.id;
  // For kind "arxiv", id "2412.14740" and version 2, both "arxiv/2412.14740" and
  // "arxiv/2412.14740v2" match. "arxiv/2412.14740v1" does not, unless it is listed as a parallel
  // identifier. The comparison is case-sensitive.
  if (percent_decoded(named) == asked) return true;
  if (subject.version && percent_decoded(named + "v" + std::to_string(*subject.version)) == asked) return true;
  return std::any_of(subject.parallel_identifiers.begin(), subject.parallel_identifiers.end(),
                     [&](const std::string& p) { return percent_decoded(p) == asked; });
}

// Must reproduce the signed bytes exactly, so any change to a key, its order or the number format
// breaks verification of existing records.
std::string signing_form(const ReceptionBlob& b) {
  std::string out;
  // About the size of the reply: most of a record is its strings.
  out.reserve(256 + b.citations.size() * 512);
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("as_of").string(b.as_of);
  w.key("citations").begin_array();
  for (const Citation& c : b.citations) write_signing_citation(w, c);
  w.end_array();
  w.key("classifier").begin_object();
  w.key("tier1").string(b.classifier.tier1);
  // An absent tier leaves its key out altogether instead of writing null, as does an absent
  // subject version further down.
  if (b.classifier.tier2) w.key("tier2").string(*b.classifier.tier2);
  if (b.classifier.tier3) w.key("tier3").string(*b.classifier.tier3);
  w.end_object();
  w.key("corpus_snapshot").string(b.corpus_snapshot);
  w.key("ingest_run").string(b.ingest_run);
  w.key("schema_version").string(b.schema_version);
  w.key("signature").begin_object();
  // A signature cannot cover its own value, so the members stay in place with empty strings.
  w.key("algorithm").string("");
  w.key("key_id").string("");
  w.key("signature_b64").string("");
  w.end_object();
  w.key("subject").begin_object();
  w.key("id").string(b.subject.id);
  w.key("kind").string(b.subject.kind);
  w.key("parallel_identifiers").begin_array();
  for (const std::string& p : b.subject.parallel_identifiers) w.string(p);
  w.end_array();
  if (b.subject.version) w.key("version").unsigned_integer(*b.subject.version);
  w.end_object();
  w.key("totals").begin_object();
  w.key("background").unsigned_integer(b.totals.background);
  w.key("citing_papers").unsigned_integer(b.totals.citing_papers);
  w.key("contrasting").unsigned_integer(b.totals.contrasting);
  w.key("mentioning").unsigned_integer(b.totals.mentioning);
  w.key("supporting").unsigned_integer(b.totals.supporting);
  w.end_object();
  w.end_object();
  return out;
}

// Works from the parsed record, not the received text, so white space and member order in the
// reply have no effect on the result.
Result<void, std::string> verify_reception_blob(const ReceptionBlob& blob, const std::array<std::uint8_t, 32>& key) {
  auto signature = base64::decode(blob.signature.signature_b64);
  if (!signature) return tl::unexpected(std::move(signature.error()));
  // An Ed25519 signature is 64 bytes; testing the length first gives a wrong one its own message
  // and saves building the signing form.
  if (signature->size() != 64)
    return tl::unexpected(fmt::format("invalid signature length: expected 64 bytes, got {}", signature->size()));
  const std::string form = signing_form(blob);
  if (!paths::verify_ed25519_signature(bytes_of(form), bytes_of(*signature), key))
    return tl::unexpected(std::string("the signature does not match the record under the built-in key"));
  return {};
}

ReceptionResult<ReceptionBlob> fetch_reception_blob(const ReceptionFetcher& f, std::string_view canonical_id) {
  // The identifier enters the address below without further escaping, so its shape has to be
  // settled before that, and before a cache path is made from it.
  if (auto problem = identifier_problem(canonical_id))
    return fail_for(ReceptionError::Kind::InvalidIdentifier, canonical_id, *problem);

  const fs::Path path = reception_cache_path(f.cache_dir, canonical_id);
  auto cached = read_cached(f, path, canonical_id);
  if (!cached) return tl::unexpected(std::move(cached.error()));
  // An empty optional is a miss and goes on to the request; errors have already returned.
  if (*cached) return std::move(**cached);

  // Trailing slashes are dropped from a view, leaving f.base_url as given, so that the address has
  // a single "/" before "reception".
  std::string_view base = f.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  http::Request req;
  req.method = http::Method::Get;
  req.url = fmt::format("{}/reception/v1/{}.json", base, canonical_id);
  req.user_agent = f.user_agent;
  req.timeout = f.timeout;
  req.connect_timeout = f.connect_timeout;
  req.max_body_bytes = f.max_body_bytes;
  http::Client client;
  auto resp = client.send(req);
  if (!resp) return fail_with(ReceptionError::Kind::Http, resp.error().message());
  // Tested before the general range, so that an unknown work is told apart from a failing service.
  if (resp->status == 404) return fail_for(ReceptionError::Kind::NotInDataset, canonical_id);
  // Any other status outside 200 to 299 is an error, and its body is not parsed. The error is
  // filled in by hand because neither helper sets status and url.
  if (resp->status < 200 || resp->status > 299) {
    ReceptionError e;
    e.kind = ReceptionError::Kind::HttpStatus;
    e.status = static_cast<std::uint16_t>(resp->status);
    e.url = req.url;
    return tl::unexpected(std::move(e));
  }
  // Kept as received, because this same text is what goes into the cache.
  const std::string body = resp->text();
  auto blob = parse_reception_blob(body);
  if (!blob) return fail_with(ReceptionError::Kind::Parse, blob.error().message());
  if (auto ok = verify_reception_blob(*blob, f.verifying_key); !ok)
    return fail_with(ReceptionError::Kind::SignatureFailed, ok.error());
  // A valid signature shows who signed the record, not that it answers this request. Here a
  // different subject is an error, whereas in a cache file it is just a miss.
  if (!subject_names(blob->subject, canonical_id))
    return fail_for(ReceptionError::Kind::SubjectMismatch, canonical_id, subject_text(blob->subject));

  // Storing comes last, so a refused reply never replaces a cache file. A failure to store fails
  // the lookup, even though the record itself has been verified.
  if (auto st = fs::create_private_dirs(f.cache_dir); !st) return fail_with(ReceptionError::Kind::Io, st.error().message());
  if (auto st = fs::write_file_atomic(path, body); !st) return fail_with(ReceptionError::Kind::Io, st.error().message());
  return std::move(*blob);
}

}  // namespace tamrow::daemon::reception
