/*
 * Gives commands helpers that work apart from one another: deriving an arXiv identifier, embedding
 * texts, spotting author lines, searching lists, keying style findings and printing progress. The
 * list searches share one pattern: the cursor moves past an entry before that entry is tested, so
 * a repeated call resumes after the last hit and finally gives none. Environment lookup for
 * overrides, identifier parsing and embedder loading come in as function parameters. No function
 * here keeps state of its own between calls.
 */
#include "cli/support/routines.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "check/baseline.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "paths/components.hpp"

#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>

namespace tamrow::cli::support {

// ---- arXiv identity ------------------------------------------------------------

std::optional<std::string> arxiv_id_from_fields(const std::optional<std::string>& arxiv_id,
                                                const std::optional<std::string>& doi, const ArxivCanonical& canonical) {
  if (arxiv_id) {
    if (auto id = canonical(*arxiv_id)) return id;
  }
  if (!doi) return std::nullopt;
  // Lower-casing lets "10.48550/arXiv.2101.00001" match the prefix, whose 15 characters are then
  // cut off to leave "2101.00001". Capitals in the rest are lowered as well.
  const std::string d = text::ascii_lower(text::trim(*doi));
  constexpr std::string_view kPrefix = "10.48550/arxiv.";
  if (d.size() < kPrefix.size() || d.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  return d.substr(kPrefix.size());
}

// ---- embedding -------------------------------------------------------------------

Res<std::vector<std::vector<float>>> embed_texts_in_batches(
    const std::vector<std::string>& texts, const std::function<Res<std::unique_ptr<BatchEmbedder>>()>& load) {
  auto embedder = load();
  if (!embedder) return failf("load bge embedder: {}", embedder.error().message());
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  // 300 texts make batches starting at 0, 128 and 256 with 128, 128 and 44 items; min keeps the
  // last span inside the vector. An empty list still loads the embedder but runs no batch.
  for (std::size_t start = 0; start < texts.size(); start += kEmbedBatchSize) {
    const std::size_t n = std::min(kEmbedBatchSize, texts.size() - start);
    auto batch = (*embedder)->embed_batch(std::span<const std::string>(texts.data() + start, n));
    if (!batch) return failf("embed: {}", batch.error().message());
    // Appending in batch order makes out[i] belong to texts[i], which relies on embed_batch
    // returning one vector per text.
    for (auto& v : *batch) out.push_back(std::move(v));
  }
  return out;
}

// ---- account requests ---------------------------------------------------------------

std::string unreadable_body_text() { return "<unreadable body>"; }

// ---- author lines ----------------------------------------------------------------------

namespace {

// Splits by decoded characters rather than bytes, so white space outside ASCII also separates
// words. Empty runs are not stored; each word therefore has at least one character, and callers
// may read its front.
std::vector<std::u32string> words_of(std::string_view s) {
  std::vector<std::u32string> words;
  std::u32string current;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_next(s, i);
    i += d.length;
    if (text::is_white_space(d.cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      // The string may just have been moved from, so it is brought back to a known empty state
      // before the next word.
      current.clear();
    } else {
      current.push_back(d.cp);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// ASCII is settled by range; the Unicode property is looked up only from 0x80 upwards, for letters
// such as "É".
bool is_upper(char32_t c) {
  if (c >= 'A' && c <= 'Z') return true;
  return c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

// The plain space is the only blank allowed below 0x80, so a tab between two family words fails
// here although words_of splits at it.
bool family_char_ok(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == ' ') return true;
  return c >= 0x80 && text::is_alphabetic(c);
}

}  // namespace

// "Curie, Marie" passes, "curie, Marie" fails on the first capital and "Curie" fails for want of a
// comma. Only the first comma divides the line; later ones belong to the given part, whose
// characters after the first are not restricted beyond the tests on the whole line.
bool is_author_line(std::string_view line) {
  if (line.find('@') != std::string_view::npos) return false;
  if (line.size() > 80) return false;
  const auto comma = line.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view family = text::trim(line.substr(0, comma));
  const std::string_view given = line.substr(comma + 1);
  const auto family_words = words_of(family);
  // The emptiness test has to come before front() is read, which is undefined on an empty list;
  // the given part below follows the same order.
  if (family_words.empty() || family_words.size() > 3) return false;
  if (!is_upper(family_words.front().front())) return false;
  const auto given_words = words_of(given);
  if (given_words.empty() || !is_upper(given_words.front().front())) return false;
  for (std::size_t i = 0; i < family.size();) {
    const auto d = text::decode_next(family, i);
    i += d.length;
    if (!d.valid || !family_char_ok(d.cp)) return false;
  }
  return true;
}

std::optional<std::string> next_author_name_candidate(const std::vector<std::string>& lines, std::size_t& cursor) {
  while (cursor < lines.size()) {
    const auto& line = lines[cursor++];
    if (is_author_line(line)) return line;
  }
  return std::nullopt;
}

// ---- path overrides -------------------------------------------------------------------

std::optional<std::string> process_env_get(const std::string& name) {
  // c_str() would end at the NUL, so a name such as "A\0B" would wrongly look up "A".
  if (name.find('\0') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  // The value is copied because a later change to the environment may overwrite the storage that
  // getenv points to.
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> next_set_path_override(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                  std::size_t& cursor, const EnvGet& env) {
  auto set = [&](const std::string& name) {
    // Tested again here because env may be any function the caller passes, not just
    // process_env_get.
    if (name.find('\0') != std::string::npos) return false;
    auto v = env(name);
    return v && !v->empty();
  };
  while (cursor < pairs.size()) {
    const auto& [primary, legacy] = pairs[cursor++];
    // When only the legacy variable is set, the result is still the primary name, so the caller
    // cannot tell which of the two held the value.
    if (set(primary) || set(legacy)) return primary;
  }
  return std::nullopt;
}

// ---- install files ----------------------------------------------------------------------

std::optional<std::string> find_existing_path(const std::filesystem::path& base, const std::vector<std::string>& names,
                                              std::size_t& cursor) {
  while (cursor < names.size()) {
    const auto& name = names[cursor++];
    if (fs::is_file(base / name)) return name;
  }
  return std::nullopt;
}

// ---- worker trees --------------------------------------------------------------------------

std::optional<std::string> next_worker_tree_name(const std::vector<ReleaseComponent>& components,
                                                 std::size_t& cursor) {
  while (cursor < components.size()) {
    const auto& c = components[cursor++];
    if (c.kind != "python_crate") continue;
    // Two components in the same tree yield its name on two separate calls; nothing here drops
    // duplicates.
    if (auto tree = paths::worker_tree_of_path(c.path)) return tree;
  }
  return std::nullopt;
}

// ---- style baseline -----------------------------------------------------------------------

std::string baseline_key(const std::filesystem::path& file, std::optional<std::uint32_t> line, std::string_view check) {
  // The qualified name is needed: a bare baseline_key would find this function again and recurse
  // without end.
  return tamrow::check::baseline_key(file, line, check);
}

bool is_new_against_baseline(const std::set<std::string>& baseline, const std::filesystem::path& file,
                             std::optional<std::uint32_t> line, std::string_view check) {
  return baseline.find(baseline_key(file, line, check)) == baseline.end();
}

// ---- progress lines --------------------------------------------------------------------------

void print_eprint_progress_human(std::string_view line) {
  const output::OutputCtx* ctx = output::try_ctx();
  if (ctx != nullptr && ctx->format != output::OutputFormat::Human) return;
  print_eprint_progress(line);
}

void print_eprint_progress(std::string_view line) {
  // Progress is best effort: a closed standard output must not fail the fetch.
  (void)output::write_stdout_line(std::string(line) + "\n");
}

void print_pdf_ml_progress(std::string_view line) {
  std::lock_guard<std::recursive_mutex> hold(log::stderr_lock());
  // A string_view need not end in a NUL, so the precision in %.*s bounds how much is read.
  std::fprintf(stderr, "tamrow pdf-ml: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace tamrow::cli::support
