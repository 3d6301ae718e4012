#pragma once
// Small routines that single commands of other components rely on: the
// arXiv identity of a library entry, sentence embedding in batches, the text
// of an unreadable reply, author lines in the text of a local PDF, the active path
// overrides, the install files a migration moves, the worker trees a
// self-update applies, the baseline filter of style findings, and progress
// lines.
//
// The "next_*" walkers take a cursor that the caller keeps, so repeated
// calls yield the following candidates, one at a time.

#include "base/http.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::cli::support {

// ---- arXiv identity ------------------------------------------------------------

// Canonical identifier text (no version) of an identifier, or none when it
// does not parse.
using ArxivCanonical = std::function<std::optional<std::string>(std::string_view)>;

// The entry's arXiv identifier when `canonical` accepts it; otherwise, from
// a DOI that (trimmed, ASCII lower-cased) starts with "10.48550/arxiv.", the
// rest after that prefix, unchecked and possibly empty; otherwise none.
std::optional<std::string> arxiv_id_from_fields(const std::optional<std::string>& arxiv_id,
                                                const std::optional<std::string>& doi, const ArxivCanonical& canonical);

// ---- embedding in batches --------------------------------------------------------

class BatchEmbedder {
 public:
  virtual ~BatchEmbedder() = default;
  // One vector per text, in order.
  virtual Res<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) = 0;
};

inline constexpr std::size_t kEmbedBatchSize = 128;

// Loads the embedder with `load` ("load bge embedder: {}" on failure), then
// embeds `texts` in consecutive batches of 128, one after the other ("embed:
// {}" on the first failing batch; nothing partial is returned).
Res<std::vector<std::vector<float>>> embed_texts_in_batches(
    const std::vector<std::string>& texts, const std::function<Res<std::unique_ptr<BatchEmbedder>>()>& load);

// ---- account requests --------------------------------------------------------------

// What a reply whose body cannot be read as text is quoted as.
std::string unreadable_body_text();

// ---- author lines --------------------------------------------------------------------

// "Family, Given ...": no "@", at most 80 bytes, a family part of one to
// three words made of letters, hyphens and blanks starting with a capital,
// and a given part whose first word starts with a capital.
bool is_author_line(std::string_view line);

// The next author line at or after `cursor` (a copy of the whole line);
// `cursor` moves past it, or to the end when there is none.
std::optional<std::string> next_author_name_candidate(const std::vector<std::string>& lines, std::size_t& cursor);

// ---- path overrides -------------------------------------------------------------------

using EnvGet = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_env_get(const std::string& name);

// The primary name of the next (primary, legacy) pair at or after `cursor`
// whose primary, or else legacy, variable is set to a non-empty value. A
// name holding a NUL counts as unset.
std::optional<std::string> next_set_path_override(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                  std::size_t& cursor, const EnvGet& env = process_env_get);

// ---- install files ----------------------------------------------------------------------

// The next name at or after `cursor` for which base/name is an existing
// regular file (links followed; a directory does not count).
std::optional<std::string> find_existing_path(const std::filesystem::path& base, const std::vector<std::string>& names,
                                              std::size_t& cursor);

// ---- worker trees --------------------------------------------------------------------------

struct ReleaseComponent {
  std::string kind;  // "python_crate", "binary", ...
  std::string path;
};

// The first path component ("/" for an absolute path, "." or "..", else the
// first name; paths::worker_tree_of_path) of the next python_crate component
// at or after `cursor`; components without a usable first component are
// skipped. The updater's own list (daemon::update::worker_tree_names) uses
// the same rule but also drops "/", "." and "..", as it installs each tree
// under its install directory.
std::optional<std::string> next_worker_tree_name(const std::vector<ReleaseComponent>& components,
                                                 std::size_t& cursor);

// ---- style baseline -----------------------------------------------------------------------

// "<file as displayed>:<line or 0>:<check>", the form check::baseline_key
// gives and `check --write-baseline` writes.
std::string baseline_key(const std::filesystem::path& file, std::optional<std::uint32_t> line, std::string_view check);

// True when the finding is not in the baseline and so stays in the report.
// The key is looked up as given; `check` itself filters with
// check::is_outside_baseline, which also keys a file relative to the project
// root and accepts the full-path keys of older baselines.
bool is_new_against_baseline(const std::set<std::string>& baseline, const std::filesystem::path& file,
                             std::optional<std::uint32_t> line, std::string_view check);

// ---- progress lines --------------------------------------------------------------------------

// E-print fetch progress of `cite add`: on standard output, only when no
// output context exists yet or its format is human.
void print_eprint_progress_human(std::string_view line);
// E-print progress of `cite migrate-arxiv-version`: standard output, always.
void print_eprint_progress(std::string_view line);
// "tamrow pdf-ml: <line>" on standard error.
void print_pdf_ml_progress(std::string_view line);

}  // namespace tamrow::cli::support
