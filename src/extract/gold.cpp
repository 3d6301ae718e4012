/*
 * Converts gold annotations between TOML text and GoldDoc, and starts new ones from a
 * segmentation. Reading goes from file to text, through the two record tables into structs, and
 * then through check_gold for the rules that span several fields or sentences. Writing builds the
 * TOML tree by hand, so its keys have to stay in step with the record tables. The checks run on
 * parsing only: rendering and writing accept whatever document they are given.
 */
#include "extract/gold.hpp"

#include "base/files.hpp"
#include "base/toml.hpp"
#include "base/toml_read.hpp"
#include "base/toml_write.hpp"
#include "extract/files.hpp"

#include <fmt/format.h>

#include <array>
#include <set>

namespace tamrow::extract {

namespace {

// Entries must stay in the order of the GoldLabel enumerators, because gold_label_text uses the
// enum value as an index; the reader uses the same table to turn text into labels.
constexpr std::array<std::pair<std::string_view, GoldLabel>, 4> kLabels{{
    {"todo", GoldLabel::Todo},
    {"checkable", GoldLabel::Checkable},
    {"not-checkable", GoldLabel::NotCheckable},
    {"skip", GoldLabel::Skip},
}};

// Used for reading only. Rendering takes its spelling from claim_type_text, so the two must agree
// or a written file will not parse again.
constexpr std::array<std::pair<std::string_view, ClaimType>, 10> kClaimTypes{{
    {"statistic", ClaimType::Statistic},
    {"document_citation", ClaimType::DocumentCitation},
    {"historical_event", ClaimType::HistoricalEvent},
    {"entity_fact", ClaimType::EntityFact},
    {"normative_position", ClaimType::NormativePosition},
    {"proposal_commitment", ClaimType::ProposalCommitment},
    {"vague_assertion", ClaimType::VagueAssertion},
    {"speculation", ClaimType::Speculation},
    {"meta_discourse", ClaimType::MetaDiscourse},
    {"author_stance", ClaimType::AuthorStance},
}};

// Built on the first call and kept for the life of the process; doc_record nests it for the
// sentence list.
const toml::Record<GoldSentence>& sentence_record() {
  static const toml::Record<GoldSentence> r{"struct GoldSentence",
                                            {
                                                toml::req("id", &GoldSentence::id, toml::read_u32),
                                                toml::req("text", &GoldSentence::text, toml::read_string),
                                                toml::req("label", &GoldSentence::label, toml::enum_of(kLabels)),
                                                toml::opt("claim_type", &GoldSentence::claim_type,
                                                          toml::enum_of(kClaimTypes)),
                                                toml::opt("note", &GoldSentence::note, toml::read_string),
                                            }};
  return r;
}

const toml::Record<GoldDoc>& doc_record() {
  static const toml::Record<GoldDoc> r{
      "struct GoldDoc",
      {
          toml::req("schema", &GoldDoc::schema, toml::read_u32),
          toml::req("source_path", &GoldDoc::source_path, toml::read_string),
          toml::req("source_hash", &GoldDoc::source_hash, toml::read_string),
          toml::req("segmentation_hash", &GoldDoc::segmentation_hash, toml::read_string),
          toml::dflt("binary_only", &GoldDoc::binary_only, toml::read_bool),
          toml::dflt("sentence", &GoldDoc::sentence, toml::seq_of(toml::record_of(sentence_record()))),
      }};
  return r;
}

// The rendered report loses its trailing newlines so that it can stand as an ordinary error
// message.
Error reader_error(const toml::ReadError& e) {
  std::string text = e.render();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return Error(std::move(text));
}

// Stops at the first broken rule. The schema comes first, since the other checks mean little for
// an unknown layout, and ids must be unique even in binary_only files.
Status check_gold(const GoldDoc& doc) {
  if (doc.schema != 1) return failf("gold schema {} unsupported", doc.schema);
  std::set<std::uint32_t> seen;
  for (const auto& s : doc.sentence)
    if (!seen.insert(s.id).second) return failf("duplicate sentence id {} in gold file", s.id);
  // Imported datasets carry no claim types, so the checks below would reject each of their
  // checkable sentences.
  if (doc.binary_only) return {};
  for (const auto& s : doc.sentence) {
    // A claim_type on a sentence with another label is let through unexamined.
    if (s.label != GoldLabel::Checkable) continue;
    if (!s.claim_type) return failf("sentence {} is checkable but has no claim_type", s.id);
    if (!is_checkable(*s.claim_type))
      return failf("sentence {} is checkable but claim_type {} is a non-checkable kind", s.id,
                   claim_type_display(*s.claim_type));
  }
  return {};
}

}  // namespace

std::string_view gold_label_text(GoldLabel l) { return kLabels[static_cast<std::size_t>(l)].first; }

// Keys and value types mirror sentence_record and doc_record; a key renamed in one place only
// breaks the round trip. The u32 numbers are widened to the signed 64-bit integer, which holds
// them all.
std::string render_gold_file(const GoldDoc& doc) {
  toml::Table root;
  root.set("schema", toml::Value(static_cast<std::int64_t>(doc.schema)));
  root.set("source_path", toml::Value(doc.source_path));
  root.set("source_hash", toml::Value(doc.source_hash));
  root.set("segmentation_hash", toml::Value(doc.segmentation_hash));
  root.set("binary_only", toml::Value(doc.binary_only));
  toml::Array sentences;
  sentences.reserve(doc.sentence.size());
  for (const auto& s : doc.sentence) {
    toml::Table t;
    t.set("id", toml::Value(static_cast<std::int64_t>(s.id)));
    t.set("text", toml::Value(s.text));
    t.set("label", toml::Value(gold_label_text(s.label)));
    // Absent optional values leave their key out altogether, so reading the file gives back an
    // empty optional and not an empty string.
    if (s.claim_type) t.set("claim_type", toml::Value(claim_type_text(*s.claim_type)));
    if (s.note) t.set("note", toml::Value(*s.note));
    sentences.emplace_back(std::move(t));
  }
  root.set("sentence", toml::Value(std::move(sentences)));
  return toml::to_toml(root);
}

Res<GoldDoc> parse_gold_text(std::string_view text, std::string_view parse_context) {
  auto doc = toml::read_document(text, [](const toml::Value& root) { return toml::read_record(root, doc_record()); });
  if (!doc) return tl::unexpected(reader_error(doc.error()).context(std::string(parse_context)));
  // Returned without parse_context: the text was valid TOML, and the check's message already names
  // the sentence or schema at fault.
  if (auto st = check_gold(*doc); !st) return tl::unexpected(std::move(st.error()));
  return std::move(*doc);
}

Res<GoldDoc> load_gold_file(const fs::Path& path) {
  auto text = read_utf8_file(path);
  if (!text)
    return tl::unexpected(std::move(text.error()).context(fmt::format("reading gold file {}", fs::display(path))));
  return parse_gold_text(*text, fmt::format("parsing gold file {}", fs::display(path)));
}

Status write_gold_file(const GoldDoc& doc, const fs::Path& path) {
  auto st = write_output_file(path, render_gold_file(doc));
  if (!st) return tl::unexpected(std::move(st.error()).context(fmt::format("writing gold file {}", fs::display(path))));
  return {};
}

// Copies both hashes, which record the source and segmentation the annotations belong to. schema
// and binary_only keep their defaults, 1 and false, so a sentence later marked checkable also
// needs a claim_type before the file parses.
GoldDoc gold_skeleton(const SegmentedDoc& seg) {
  GoldDoc doc;
  doc.source_path = seg.source_path;
  doc.source_hash = seg.source_hash;
  doc.segmentation_hash = seg.segmentation_hash;
  doc.sentence.reserve(seg.sentences.size());
  for (const auto& s : seg.sentences) doc.sentence.push_back({s.id, s.text, GoldLabel::Todo, {}, {}});
  return doc;
}

// For "out/paper.segments.json" the stem is "paper.segments", which becomes "paper" and then
// "paper.gold.toml". A path without a final name gives "out.gold.toml".
std::string gold_file_name(const fs::Path& segments_path) {
  return remove_all(document_stem(segments_path), ".segments") + ".gold.toml";
}

Error gold_exists_error(const fs::Path& gold_path) {
  return Error(fmt::format("{} exists; pass --force to overwrite annotations", fs::display(gold_path)));
}

// The segmentation is read before anything is created, so an unreadable one leaves no new
// directory behind. A refusal over an existing gold file comes after the directory step but before
// the write.
Res<GoldInitReport> run_gold_init(const fs::Path& segments, const fs::Path& out, bool force) {
  auto seg = read_segmented_doc(segments);
  if (!seg) return tl::unexpected(std::move(seg.error()));
  GoldDoc doc = gold_skeleton(*seg);
  if (auto st = create_output_dir(out); !st) return tl::unexpected(std::move(st.error()));
  const fs::Path path = out / gold_file_name(segments);
  if (fs::path_exists(path) && !force) return tl::unexpected(gold_exists_error(path));
  if (auto st = write_gold_file(doc, path); !st) return tl::unexpected(std::move(st.error()));
  return GoldInitReport{fs::display(path), doc.sentence.size()};
}

}  // namespace tamrow::extract
