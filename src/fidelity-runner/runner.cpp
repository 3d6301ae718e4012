// The order of a fidelity run: discover the bundle, read its TeX and
// bibliography files, resolve each cited key once, settle the latest
// version of every cited e-print, score every occurrence along its road,
// write the judge queue on request, and sum up the report.
#include "fidelity-runner/run.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "latex-bridge/citations.hpp"
#include "latex-bridge/cite_context.hpp"
#include "public-apis/lookup.hpp"
#include "style-checks/includes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

namespace tamrow::fidelity_runner {

namespace fsys = std::filesystem;

void FidelityRun::warn(const std::string& line) const {
  if (settings->warn) settings->warn(line + "\n");
}

void FidelityRun::graph_failed(std::string what) {
  warn("warn: graph write failed: " + what);
  graph_write_failures.push_back(std::move(what));
  graph_batch_lost(*this);
}

Clients build_clients(const RunnerSettings& s) {
  auto* limiter = s.limiter != nullptr ? s.limiter : &public_apis::process_host_rate_limiter();
  Clients c{cite::build_cite_http_client(s.arxiv_base, std::nullopt),
            public_apis::eprint::build_eprint_http_client(s.arxiv_base, s.data_root / "eprint", std::nullopt),
            public_apis::legal::new_courtlistener_client(s.courtlistener_base),
            public_apis::legal::new_eurlex_client(s.eurlex_base),
            public_apis::legal::new_fedreg_client(s.fedreg_base),
            public_apis::legal::new_hudoc_client(s.hudoc_base),
            public_apis::crossref::new_crossref_article_search(s.crossref_base)};
  c.eprints.limiter = limiter;
  c.eprints.clock = s.clock;
  c.eprints.warn = [&s](std::string_view line) {
    if (s.warn) s.warn(std::string(line) + "\n");
  };
  for (public_apis::legal::LegalClient* l :
       std::initializer_list<public_apis::legal::LegalClient*>{&c.courts, &c.eurlex, &c.fedreg, &c.hudoc}) {
    l->limiter = limiter;
    l->clock = s.clock;
  }
  c.articles.limiter = limiter;
  c.articles.clock = s.clock;
  return c;
}

std::optional<std::uint32_t> NameIndex::find(const std::deque<std::string>& names, std::string_view name) const {
  return table_.find(std::hash<std::string_view>{}(name), [&](std::uint32_t at) { return names[at] == name; });
}

std::uint32_t NameIndex::id(std::deque<std::string>& names, std::string_view name) {
  return table_
      .find_or_add(
          std::hash<std::string_view>{}(name), [&](std::uint32_t at) { return names[at] == name; },
          [&] {
            names.emplace_back(name);
            return static_cast<std::uint32_t>(names.size() - 1);
          },
          [&](std::uint32_t at) { return std::hash<std::string_view>{}(names[at]); })
      .first;
}

std::pair<FirstSites::const_iterator, bool> FirstSites::try_emplace(std::string_view key, std::size_t site) {
  const auto [at, added] = table_.find_or_add(
      std::hash<std::string_view>{}(key), [&](std::uint32_t p) { return entries_[p].first == key; },
      [&] {
        entries_.emplace_back(key, site);
        return static_cast<std::uint32_t>(entries_.size() - 1);
      },
      [&](std::uint32_t p) { return std::hash<std::string_view>{}(entries_[p].first); });
  return {entries_.begin() + at, added};
}

FirstSites::const_iterator FirstSites::find(std::string_view key) const {
  const auto at = table_.find(std::hash<std::string_view>{}(key), [&](std::uint32_t p) { return entries_[p].first == key; });
  return at ? entries_.begin() + *at : entries_.end();
}

FidelityScore FidelityReport::score_of(const ScoredCitation& c) const {
  std::vector<fidelity::Evidence> listed;
  for (std::size_t i = 0; i < evidence_count(c); ++i) {
    const EvidenceRecord& e = evidence_at(c, i);
    listed.push_back({std::string(e.source()), std::string(e.content_blake3()), e.as_of});
  }
  return {cite_key(c), source_file(c), macro_name(c), c.line, std::move(listed), verdict_of(c)};
}

std::optional<latex_bridge::BibEntry> bib_entry(const FidelityRun& run, std::string_view key) {
  const auto at = run.bib.find(key, latex_bridge::BibStore::Pick::First);
  if (!at) return std::nullopt;
  return run.bib.entry(*at);
}

namespace {

struct Discovered {
  fsys::path root;         // the bundle as given
  bool directory = false;  // a directory rather than one file
  std::vector<fsys::path> tex;
  std::vector<fsys::path> bib;
};

Result<Discovered, Error> discover(const fsys::path& bundle, const std::optional<fsys::path>& bib) {
  Discovered d;
  d.root = bundle;
  if (fs::is_dir(bundle)) {
    d.directory = true;
    fs::WalkOptions opts;
    opts.descend = [](const fs::WalkEntry& e) { return !e.path.filename().string().starts_with("."); };
    auto entries = fs::walk(bundle, opts);
    if (!entries) return tl::unexpected(Error(fmt::format("walk: {}", entries.error().message())));
    for (const auto& e : *entries) {
      // Whatever is not a directory is read as a file, so that a FIFO
      // named like a source is named when it is passed over.
      if (e.type == fs::EntryType::Directory || e.is_symlink) continue;
      bool hidden = false;
      for (const auto& part : e.relative) hidden = hidden || part.string().starts_with(".");
      if (hidden) continue;
      const auto ext = e.path.extension();
      if (ext == ".tex") d.tex.push_back(e.path);
      else if (ext == ".bib") d.bib.push_back(e.path);
    }
    if (bib) d.bib = {*bib};
  } else if (fs::path_exists(bundle)) {
    // A bundle named as one file that is not a regular one fails on reading,
    // which says what it is.
    d.tex.push_back(bundle);
    if (bib) d.bib.push_back(*bib);
  } else {
    return tl::unexpected(Error(fmt::format("bundle path does not exist: {}", fs::display(bundle))));
  }
  if (d.tex.empty()) return tl::unexpected(Error(fmt::format("no .tex files found under {}", fs::display(bundle))));
  return d;
}

// The text of one file of the bundle. A file found by the walk that is not
// a regular file (a FIFO named like a source) is passed over, named in
// `not_read`, and gives nothing; one named on the command line is the
// error, which says what it is.
Result<std::optional<std::string>, Error> read_source(const fsys::path& p, std::vector<std::string>* not_read) {
  auto t = fs::read_regular_file(p, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  if (!t && not_read != nullptr && fs::refused_as_not_regular(t.error())) {
    not_read->push_back(fs::not_regular_note(fs::display(p), t.error()));
    return std::optional<std::string>{};
  }
  // The failure names the path already.
  if (!t) return tl::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

Result<std::optional<std::string>, Error> read_text(const fsys::path& p, std::vector<std::string>* not_read) {
  auto t = read_source(p, not_read);
  if (t && *t && !text::is_valid_utf8(**t))
    return tl::unexpected(Error(fmt::format("read {}: stream did not contain valid UTF-8", fs::display(p))));
  return t;
}

struct CitingSource {
  fsys::path path;
  std::string text;
};

// The sources whose citations are the document's: those its main files
// build, following their includes. A bundle given as one file is that
// file and what it includes; a directory is every main file in it (one
// holding \documentclass) with its includes, each file once. A directory
// without a main file gives no telling which files belong to the
// document, so every .tex file in it counts, and the user is told.
Result<std::vector<CitingSource>, Error> citing_sources(const Discovered& found, FidelityRun& run) {
  std::vector<CitingSource> all;
  std::vector<std::size_t> mains;
  for (const auto& p : found.tex) {
    auto t = read_text(p, found.directory ? &run.not_read : nullptr);
    if (!t) return tl::unexpected(std::move(t.error()));
    if (!*t) continue;
    if (!found.directory || style::is_main_document(**t)) mains.push_back(all.size());
    all.push_back({p, std::move(**t)});
  }
  if (mains.empty()) {
    run.warn(fmt::format("warn: no main .tex file (with \\documentclass) under {}; reading every .tex file",
                         fs::display(found.root)));
    return all;
  }
  std::vector<CitingSource> out;
  std::set<fsys::path> seen;
  for (std::size_t m : mains) {
    for (auto& f : latex_bridge::collect_main_files(all[m].path, all[m].text, &run.not_read))
      if (seen.insert(f.path.lexically_normal()).second) out.push_back({std::move(f.path), std::move(f.text)});
  }
  return out;
}

// The run's citations while they are gathered: each a key, file, command
// and line as indexes into the report's lists.
struct Citations {
  FidelityReport& report;
  NameIndex keys, files, macros;
  std::uint32_t key(std::string_view k) { return keys.id(report.keys, k); }
  std::optional<std::uint32_t> known_key(std::string_view k) const { return keys.find(report.keys, k); }
};

// Each `\nocite{*}` replaced by one occurrence, at its place, of every
// bibliography entry that no other citation of the document names (in
// bibliography order); a second `\nocite{*}` adds nothing more.
std::vector<ScoredCitation> expand_nocite_all(std::vector<ScoredCitation> occurrences, Citations& names,
                                              const latex_bridge::BibStore& entries) {
  const auto star = names.known_key("*");
  if (!star) return occurrences;
  std::vector<bool> cited(names.report.keys.size());
  bool any = false;
  for (const auto& o : occurrences) {
    if (o.key == *star) any = true;
    else cited[o.key] = true;
  }
  if (!any) return occurrences;
  std::vector<ScoredCitation> out;
  out.reserve(occurrences.size());
  for (const auto& o : occurrences) {
    if (o.key != *star) {
      out.push_back(o);
      continue;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const latex_bridge::BibEntry e = entries.entry(i);
      // A `@set` is no entry of the list: its members are, each on its own.
      if (!latex_bridge::bib_set_members(e).empty()) continue;
      const std::uint32_t k = names.key(e.key);
      if (k >= cited.size()) cited.resize(k + 1);
      if (cited[k]) continue;
      cited[k] = true;
      ScoredCitation each = o;
      each.key = k;
      out.push_back(each);
    }
  }
  return out;
}

// Each citation of a `@set` record replaced by one citation, at its place
// and with its sentence, of each of the set's members: the set is no work,
// and each member is checked on its own. The first record of a key decides,
// as in resolution.
std::vector<ScoredCitation> expand_sets(std::vector<ScoredCitation> occurrences, Citations& names,
                                        const latex_bridge::BibStore& entries, ContextMap& contexts) {
  // A set names its members in its `entryset` field.
  if (!entries.holds_name("entryset")) return occurrences;
  std::map<std::uint32_t, std::vector<std::uint32_t>> sets;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Only a cited set is expanded, and only its key's first record is it.
    const std::string_view key = entries.key(i);
    const auto set = names.known_key(key);
    if (!set || entries.find(key, latex_bridge::BibStore::Pick::First) != i) continue;
    auto members = latex_bridge::bib_set_members(entries.entry(i));
    if (members.empty()) continue;
    std::vector<std::uint32_t> ids;
    for (const auto& m : members) ids.push_back(names.key(m));
    sets.emplace(*set, std::move(ids));
  }
  if (sets.empty()) return occurrences;
  // A member's context is that of the set's first citation, unless the
  // member is cited on its own in the file too.
  for (auto& [file, list] : contexts) {
    std::vector<std::pair<std::uint32_t, std::size_t>> added;
    for (const auto& [key, site] : list.first_site) {
      const auto id = names.known_key(key);
      auto set = id ? sets.find(*id) : sets.end();
      if (set == sets.end()) continue;
      for (const auto member : set->second) added.emplace_back(member, site);
    }
    // The earliest of the sets' citations, whatever the order of the index.
    std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [member, site] : added) list.first_site.try_emplace(names.report.keys[member], site);
  }
  std::vector<ScoredCitation> out;
  out.reserve(occurrences.size());
  for (const auto& o : occurrences) {
    auto set = sets.find(o.key);
    if (set == sets.end()) {
      out.push_back(o);
      continue;
    }
    for (const auto member : set->second) {
      ScoredCitation each = o;
      each.key = member;
      out.push_back(each);
    }
  }
  return out;
}

template <class T>
void mix(std::size_t& h, const T& v) {
  h ^= std::hash<T>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}

void mix_time(std::size_t& h, time::UtcTime t) {
  mix(h, t.secs);
  mix(h, t.nanos);
}

std::size_t verdict_hash(const fidelity::Verdict& v) {
  std::size_t h = 0;
  mix(h, static_cast<int>(v.kind));
  for (const auto& l : v.scope.labels) mix(h, l);
  mix(h, v.scope.equation_count);
  mix(h, v.scope.figure_count);
  const auto& d = v.drift;
  for (auto n : {d.equations_modified, d.equations_removed, d.equations_added, d.equations_renumbered,
                 d.equations_moved, d.figures_modified, d.figures_removed, d.figures_added, d.figures_moved,
                 d.unknown_items})
    mix(h, n);
  mix(h, v.cited_version);
  mix(h, v.latest_version);
  mix(h, v.reason);
  mix(h, static_cast<int>(v.source_kind));
  mix(h, v.canonical_url);
  mix(h, v.canonical_name);
  mix_time(h, v.verified_at);
  mix(h, v.identifier);
  mix(h, v.coord_kind);
  mix(h, v.coord_identifier);
  mix(h, v.doi);
  mix(h, v.title);
  mix(h, v.container.has_value());
  if (v.container) mix(h, *v.container);
  return h;
}

void mix_evidence(std::size_t& h, std::string_view source, std::string_view content_blake3, time::UtcTime as_of) {
  mix(h, source);
  mix(h, content_blake3);
  mix_time(h, as_of);
}

// Drops what was kept about `key` once none of its citations is left: its
// registry answers, which only its citations read.
void forget_answers(FidelityRun& run, const std::string& key) {
  run.answers.erase(key);
  auto it = run.arxiv_answers.lower_bound({key, std::string()});
  while (it != run.arxiv_answers.end() && it->first.first == key) it = run.arxiv_answers.erase(it);
}

// The report's outcomes, each held once, and the verdicts they name, each
// held once too: a verdict shared by outcomes that differ only in their
// evidence (each citation's own title) is not copied for each.
class Outcomes {
 public:
  explicit Outcomes(FidelityReport& report) : report_(report) {}

  std::uint32_t id(fidelity::Verdict verdict, const std::vector<fidelity::Evidence>& evidence) {
    const std::uint32_t v = verdict_id(std::move(verdict));
    std::size_t h = v;
    for (const auto& e : evidence) mix_evidence(h, e.source, e.content_blake3, e.as_of);
    return table_
        .find_or_add(
            h, [&](std::uint32_t id) { return same(id, v, evidence); },
            [&] {
              report_.outcomes.push_back({v, static_cast<std::uint32_t>(report_.evidence.size()),
                                          static_cast<std::uint32_t>(evidence.size())});
              for (const auto& e : evidence)
                report_.evidence.push_back({report_.evidence_texts.add_both(e.source, e.content_blake3),
                                            static_cast<std::uint32_t>(e.source.size()),
                                            static_cast<std::uint32_t>(e.content_blake3.size()), e.as_of});
              return static_cast<std::uint32_t>(report_.outcomes.size() - 1);
            },
            [&](std::uint32_t at) { return stored_hash(at); })
        .first;
  }

 private:
  std::uint32_t verdict_id(fidelity::Verdict v) {
    const std::size_t h = verdict_hash(v);
    for (auto [it, end] = verdict_by_hash_.equal_range(h); it != end; ++it)
      if (report_.verdicts[it->second] == v) return it->second;
    const auto id = static_cast<std::uint32_t>(report_.verdicts.size());
    report_.verdicts.push_back(std::move(v));
    verdict_by_hash_.emplace(h, id);
    return id;
  }

  std::size_t stored_hash(std::uint32_t id) const {
    const CitationOutcome& o = report_.outcomes[id];
    std::size_t h = o.verdict;
    for (std::uint32_t i = 0; i < o.evidence_count; ++i) {
      const EvidenceRecord& e = report_.evidence[o.first_evidence + i];
      mix_evidence(h, e.source(), e.content_blake3(), e.as_of);
    }
    return h;
  }

  bool same(std::uint32_t id, std::uint32_t verdict, const std::vector<fidelity::Evidence>& evidence) const {
    const CitationOutcome& o = report_.outcomes[id];
    if (o.verdict != verdict || o.evidence_count != evidence.size()) return false;
    for (std::uint32_t i = 0; i < o.evidence_count; ++i) {
      const EvidenceRecord& e = report_.evidence[o.first_evidence + i];
      const fidelity::Evidence& x = evidence[i];
      if (e.source() != x.source || e.content_blake3() != x.content_blake3 || !(e.as_of == x.as_of)) return false;
    }
    return true;
  }

  FidelityReport& report_;
  std::unordered_multimap<std::size_t, std::uint32_t> verdict_by_hash_;
  PositionTable table_;
};

}  // namespace

Result<FidelityReport, Error> run_fidelity(const fsys::path& bundle, const std::optional<fsys::path>& bib,
                                           const std::optional<fsys::path>& queue, const RunnerSettings& settings) {
  // 1. The graph.
  const fsys::path graph_path = settings.data_root / "graph.sqlite";
  if (graph_path.has_parent_path()) {
    std::error_code ec;
    fsys::create_directories(graph_path.parent_path(), ec);
    if (ec) return tl::unexpected(Error(fmt::format("create {}: {}", fs::display(graph_path.parent_path()), ec.message())));
  }
  auto graph = graph::open_citation_graph(graph_path, *settings.clock);
  if (!graph) return tl::unexpected(Error(fmt::format("graph open: {}", graph.error().message())));

  // 2. The bundle.
  auto found = discover(bundle, bib);
  if (!found) return tl::unexpected(std::move(found.error()));

  FidelityRun run;
  run.graph = &*graph;
  run.settings = &settings;

  // The report is gathered as the run goes: its lists of keys, files and
  // commands are filled as the sources are scanned.
  FidelityReport report;
  Citations names{report, {}, {}, {}};

  // 3. TeX files: the citing document's digest and occurrences.
  auto sources = citing_sources(*found, run);
  if (!sources) return tl::unexpected(std::move(sources.error()));
  std::vector<ScoredCitation> occurrences;
  hash::Blake3 doc;
  for (auto& source : *sources) {
    const std::string file = source.path.string();
    doc.update(text::from_utf8_lossy(file));
    doc.update(source.text);
    // The run keeps the text, which the contexts view: one copy of each
    // paragraph however many citations it holds.
    const std::string& text = run.texts.emplace_back(std::move(source.text));
    const std::uint32_t file_id = names.files.id(report.files, file);
    // Each use becomes a small record of indexes as it is found.
    latex_bridge::for_each_cite_key(text, [&](std::string_view key, std::string_view command, std::uint32_t line) {
      occurrences.push_back({names.key(key), file_id, names.macros.id(report.macros, command), line, 0});
    });
  }
  run.citing_doc_blake3 = hash::to_hex(doc.finish());

  // 4. Bibliographies.
  for (const auto& p : found->bib) {
    // A bibliography named with --bib must be read; one the walk found may
    // be passed over when it is no regular file.
    const bool named = bib.has_value();
    auto t = read_source(p, named ? nullptr : &run.not_read);
    if (!t) return tl::unexpected(std::move(t.error()));
    if (!*t) continue;
    // The text goes once its records are in the store.
    run.bib.add_records(**t);
  }

  // The contexts, of the keys the bibliography holds: a citation is
  // recorded with its sentence only when its key names a source to check,
  // so a key the bibliography lacks needs none.
  for (std::size_t f = 0; f < sources->size(); ++f) {
    const std::string& text = run.texts[f];
    auto& contexts = run.contexts[(*sources)[f].path.string()];
    auto offset = [&](std::string_view part) {
      return part.empty() ? 0 : static_cast<std::size_t>(part.data() - text.data());
    };
    for (const auto site : latex_bridge::extract_citation_sites(text)) {
      // Only the first command citing a key is its context: a command
      // whose keys were all cited before is not kept.
      bool first = false;
      for (const std::string_view key : site.keys)
        if (run.bib.find(key, latex_bridge::BibStore::Pick::First))
          first = contexts.first_site.try_emplace(report.keys[names.key(key)], contexts.sites.size()).second || first;
      if (!first) continue;
      contexts.sites.push_back({site.context.sentence, site.context.paragraph, site.context.section_path.strings(),
                                site.start, site.end, offset(site.context.sentence), offset(site.context.paragraph)});
    }
  }

  // A cited set is its members; `\nocite{*}` puts every entry of the
  // bibliography into the reference list: each entry the document does not
  // cite elsewhere (a member of a cited set is cited) is cited there.
  occurrences = expand_sets(std::move(occurrences), names, run.bib, run.contexts);
  occurrences = expand_nocite_all(std::move(occurrences), names, run.bib);

  // 5. The e-prints the bibliography's cited keys name. A key's resolution
  // is made again when its citations are scored, and kept only while more
  // of them are to come, so a run of keys each cited once never holds one
  // per key.
  std::vector<bool> cited(report.keys.size());
  for (const auto& o : occurrences) cited[o.key] = true;
  std::vector<std::string> ids;
  for (std::uint32_t k = 0; k < report.keys.size(); ++k) {
    if (!cited[k]) continue;
    if (const auto e = bib_entry(run, report.keys[k]))
      if (auto r = fidelity::resolve_citation(report.keys[k], &*e); r.arxiv_id) ids.push_back(std::move(*r.arxiv_id));
  }
  cited = {};
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // 6. Services.
  Clients clients = build_clients(settings);
  run.clients = &clients;

  // 7. The arXiv phase.
  probe_arxiv_sources(run, ids);
  register_arxiv_sources(run);

  // 8. Every occurrence along its road.
  // Sized exactly: the list lives as long as the report.
  occurrences.shrink_to_fit();
  report.citations = std::move(occurrences);
  Outcomes outcomes(report);
  JudgeQueue pending;
  // The citations each registry's failures left without a verdict, and the
  // last of those failures.
  struct Unreached {
    std::size_t citations = 0;
    std::string reason;
  };
  std::map<const retry::GiveUpGate*, Unreached> unreached;
  // The occurrence the roads are given, its texts refilled for each.
  Occurrence o;
  std::optional<std::uint32_t> not_in_bibliography;
  // The citations of each key still to go along their roads: a key's
  // answer is kept only while a later citation may take it, so a run of
  // keys each cited once never holds an answer per key beside the report.
  std::vector<std::uint32_t> uses_left(report.keys.size());
  for (const auto& c : report.citations) ++uses_left[c.key];
  std::unordered_map<std::uint32_t, Resolution> resolutions;
  const std::size_t total = report.citations.size();
  for (std::size_t i = 0; i < total; ++i) {
    ScoredCitation& c = report.citations[i];
    auto known = resolutions.find(c.key);
    if (known == resolutions.end())
      if (const auto e = bib_entry(run, report.keys[c.key]))
        known = resolutions.emplace(c.key, fidelity::resolve_citation(report.keys[c.key], &*e)).first;
    if (known == resolutions.end()) {
      // A key the bibliography lacks: nothing to look up, and every such
      // citation shares one verdict.
      if (!not_in_bibliography) not_in_bibliography = outcomes.id(unlisted_verdict(), {});
      c.outcome = *not_in_bibliography;
      if (settings.progress) settings.progress(i + 1, total);
      continue;
    }
    o.key = report.keys[c.key];
    o.file = report.files[c.file];
    o.command = report.macros[c.macro];
    o.line = c.line;
    const Resolution& r = known->second;
    // A key not answered yet may send its road to a registry: the batch is
    // committed first, so no write lock is held while it waits.
    const bool answered = r.arxiv_id ? run.arxiv_answers.count({o.key, o.file}) != 0 : run.answers.count(o.key) != 0;
    if (!answered || run.batch_citations >= kGraphBatchCitations) commit_graph_batch(run);
    open_graph_batch(run);
    ++run.batch_citations;
    RoadResult road = r.arxiv_id ? check_arxiv_citation(run, o, r)
                      : r.legal  ? check_legal_citation(run, o, r)
                                 : check_article_citation(run, o, r);
    if (road.not_checked) report.unchecked.push_back(i);
    if (road.unreached != nullptr) {
      Unreached& u = unreached[road.unreached];
      ++u.citations;
      u.reason = std::move(road.unreached_reason);
    }
    c.outcome = outcomes.id(std::move(road.score.verdict), road.score.evidence);
    if (--uses_left[c.key] == 0) {
      forget_answers(run, o.key);
      resolutions.erase(known);
    }
    if (settings.progress) settings.progress(i + 1, total);
    if (road.pending && queue)
      pending.add(static_cast<std::uint32_t>(i), graph::make_llm_judge_request_id(), std::move(*road.pending));
  }

  commit_graph_batch(run);

  // 9. The judge queue.
  if (queue) {
    if (pending.entries.empty()) {
      if (settings.out) settings.out("llm-judge-queue: 0 pending cites (all classified by Bluebook/rule-based)\n");
    } else {
      const auto head = graph::new_llm_judge_batch(text::from_utf8_lossy(bundle.string()), *settings.clock);
      // Each request is made from the shared texts as it is written.
      graph::LlmJudgeRequest request;
      std::size_t next = 0;
      auto each = [&]() -> const graph::LlmJudgeRequest* {
        if (next == pending.entries.size()) return nullptr;
        pending.fill(request, next++, report);
        return &request;
      };
      if (auto w = graph::write_llm_judge_batch(head, each, *queue); !w)
        return tl::unexpected(Error(fmt::format("write llm-judge queue {}: {}", fs::display(*queue), w.error().message())));
      if (settings.out)
        settings.out(fmt::format("wrote {} pending cite(s) to {} for LLM judgment\n", pending.entries.size(),
                                 fs::display(*queue)));
    }
  }

  // 10. The report. The sites are hashed as they are formed, never joined.
  hash::Blake3 sites;
  std::string site;
  for (std::size_t i = 0; i < report.citations.size(); ++i) {
    const auto& c = report.citations[i];
    site.clear();
    if (i) site += '\n';
    fmt::format_to(std::back_inserter(site), "{}@{}:{}", report.cite_key(c), report.source_file(c), c.line);
    sites.update(site);
  }
  report.citing_set_blake3 = hash::to_hex(sites.finish());
  report.computed_at = settings.clock->now();
  report.graph_write_failures = std::move(run.graph_write_failures);
  // An include met by two mains is named once.
  std::set<std::string> named;
  for (auto& line : run.not_read)
    if (named.insert(line).second) report.not_read.push_back(std::move(line));
  // Every citation a registry left without a verdict is counted against it,
  // however few failures came in a row: a run that could not check a
  // citation did not check it.
  for (const retry::GiveUpGate* g : {&run.gates.arxiv, &run.gates.courts, &run.gates.eurlex, &run.gates.fedreg,
                                     &run.gates.hudoc, &run.gates.crossref}) {
    const auto it = unreached.find(g);
    if (it == unreached.end()) continue;
    const std::size_t n = it->second.citations;
    const std::string why = g->given_up() ? fmt::format("{} failed {} times in a row ({})", g->service(),
                                                        retry::kTransportFailuresBeforeGivingUp, g->last_error())
                                          : fmt::format("{} did not answer ({})", g->service(), it->second.reason);
    report.not_checked.push_back(
        {g->service(), n, fmt::format("{} citation(s) not checked: {}; run again when it can be reached", n, why)});
  }
  return report;
}

}  // namespace tamrow::fidelity_runner
