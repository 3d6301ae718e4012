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
#include <map>
#include <set>
#include <system_error>

namespace tamrow::fidelity_runner {

namespace fsys = std::filesystem;

void FidelityRun::warn(const std::string& line) const {
  if (settings->warn) settings->warn(line + "\n");
}

void FidelityRun::graph_failed(std::string what) {
  warn("warn: graph write failed: " + what);
  graph_write_failures.push_back(std::move(what));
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
    for (auto& f : latex_bridge::collect_main_citation_files(all[m].path, all[m].text, &run.not_read))
      if (seen.insert(f.path.lexically_normal()).second) out.push_back({std::move(f.path), std::move(f.text)});
  }
  return out;
}

// Each `\nocite{*}` replaced by one occurrence, at its place, of every
// bibliography entry that no other citation of the document names (in
// bibliography order); a second `\nocite{*}` adds nothing more.
std::vector<Occurrence> expand_nocite_all(std::vector<Occurrence> occurrences,
                                          const std::vector<latex_bridge::BibEntry>& entries) {
  std::set<std::string> cited;
  bool any = false;
  for (const auto& o : occurrences) {
    if (o.key == "*") any = true;
    else cited.insert(o.key);
  }
  if (!any) return occurrences;
  std::vector<Occurrence> out;
  for (auto& o : occurrences) {
    if (o.key != "*") {
      out.push_back(std::move(o));
      continue;
    }
    for (const auto& e : entries) {
      // A `@set` is no entry of the list: its members are, each on its own.
      if (!latex_bridge::bib_set_members(e).empty()) continue;
      if (!cited.insert(e.key).second) continue;
      Occurrence each = o;
      each.key = e.key;
      out.push_back(std::move(each));
    }
  }
  return out;
}

// Each citation of a `@set` record replaced by one citation, at its place
// and with its sentence, of each of the set's members: the set is no work,
// and each member is checked on its own. The first record of a key decides,
// as in resolution.
std::vector<Occurrence> expand_sets(std::vector<Occurrence> occurrences,
                                    const std::vector<latex_bridge::BibEntry>& entries, ContextMap& contexts) {
  std::map<std::string, std::vector<std::string>> sets;
  std::set<std::string> seen;
  for (const auto& e : entries)
    if (seen.insert(e.key).second)
      if (auto members = latex_bridge::bib_set_members(e); !members.empty()) sets.emplace(e.key, std::move(members));
  if (sets.empty()) return occurrences;
  // A member's context is that of the set's first citation, unless the
  // member is cited on its own in the file too.
  for (auto& [file, list] : contexts) {
    std::vector<std::pair<std::string, std::size_t>> added;
    for (const auto& [key, site] : list.first_site) {
      auto set = sets.find(key);
      if (set == sets.end()) continue;
      for (const auto& member : set->second) added.emplace_back(member, site);
    }
    // The earliest of the sets' citations, whatever the order of the index.
    std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (auto& [member, site] : added) list.first_site.try_emplace(std::move(member), site);
  }
  std::vector<Occurrence> out;
  for (auto& o : occurrences) {
    auto set = sets.find(o.key);
    if (set == sets.end()) {
      out.push_back(std::move(o));
      continue;
    }
    for (const auto& member : set->second) {
      Occurrence each = o;
      each.key = member;
      out.push_back(std::move(each));
    }
  }
  return out;
}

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

  // 3. TeX files: the citing document's digest, occurrences, contexts.
  auto sources = citing_sources(*found, run);
  if (!sources) return tl::unexpected(std::move(sources.error()));
  std::vector<Occurrence> occurrences;
  hash::Blake3 doc;
  for (auto& source : *sources) {
    const std::string file = source.path.string();
    doc.update(text::from_utf8_lossy(file));
    doc.update(source.text);
    // The run keeps the text, which the contexts view: one copy of each
    // paragraph however many citations it holds.
    const std::string& text = run.texts.emplace_back(std::move(source.text));
    auto uses = latex_bridge::scan_cite_keys(text, file);
    if (occurrences.empty()) occurrences = std::move(uses);
    else occurrences.insert(occurrences.end(), std::make_move_iterator(uses.begin()), std::make_move_iterator(uses.end()));
    auto& contexts = run.contexts[file];
    auto offset = [&](std::string_view part) {
      return part.empty() ? 0 : static_cast<std::size_t>(part.data() - text.data());
    };
    for (const auto site : latex_bridge::extract_citation_sites(text)) {
      for (const auto key : site.keys) contexts.first_site.try_emplace(std::string(key), contexts.sites.size());
      contexts.sites.push_back({site.context.sentence, site.context.paragraph, site.context.section_path.strings(),
                                site.start, site.end, offset(site.context.sentence), offset(site.context.paragraph)});
    }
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
    for (auto& e : latex_bridge::parse_bib_entries(**t)) run.entries.push_back(std::move(e));
  }
  for (std::size_t i = 0; i < run.entries.size(); ++i) run.entry_of_key.try_emplace(run.entries[i].key, i);

  // A cited set is its members; `\nocite{*}` puts every entry of the
  // bibliography into the reference list: each entry the document does not
  // cite elsewhere (a member of a cited set is cited) is cited there.
  occurrences = expand_sets(std::move(occurrences), run.entries, run.contexts);
  occurrences = expand_nocite_all(std::move(occurrences), run.entries);

  // 5. One resolution per key.
  std::map<std::string, Resolution> resolutions;
  for (const auto& o : occurrences)
    if (!resolutions.count(o.key)) {
      const auto e = run.entry_of_key.find(o.key);
      resolutions.emplace(o.key, fidelity::resolve_citation(o.key, e == run.entry_of_key.end() ? nullptr : &run.entries[e->second]));
    }
  std::vector<std::string> ids;
  for (const auto& [key, r] : resolutions)
    if (r.arxiv_id) ids.push_back(*r.arxiv_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // 6. Services.
  Clients clients = build_clients(settings);
  run.clients = &clients;

  // 7. The arXiv phase.
  probe_arxiv_sources(run, ids);
  register_arxiv_sources(run);

  // 8. Every occurrence along its road.
  FidelityReport report;
  // Sized once: a quarter of a million scores are never copied while the
  // list grows.
  report.citations.reserve(occurrences.size());
  std::vector<graph::LlmJudgeRequest> pending;
  // The citations each registry's failures left without a verdict, and the
  // last of those failures.
  struct Unreached {
    std::size_t citations = 0;
    std::string reason;
  };
  std::map<const retry::GiveUpGate*, Unreached> unreached;
  for (const auto& o : occurrences) {
    const Resolution& r = resolutions.at(o.key);
    RoadResult road = r.arxiv_id ? check_arxiv_citation(run, o, r)
                      : r.legal  ? check_legal_citation(run, o, r)
                                 : check_article_citation(run, o, r);
    if (road.not_checked) report.unchecked.push_back(report.citations.size());
    if (road.unreached != nullptr) {
      Unreached& u = unreached[road.unreached];
      ++u.citations;
      u.reason = std::move(road.unreached_reason);
    }
    report.citations.push_back(std::move(road.score));
    if (settings.progress) settings.progress(report.citations.size(), occurrences.size());
    if (road.pending && queue)
      pending.push_back({graph::make_llm_judge_request_id(), road.pending->citation_uuid,
                         std::move(road.pending->context), std::nullopt});
  }

  // 9. The judge queue.
  if (queue) {
    if (pending.empty()) {
      if (settings.out) settings.out("llm-judge-queue: 0 pending cites (all classified by Bluebook/rule-based)\n");
    } else {
      auto batch = graph::new_llm_judge_batch(text::from_utf8_lossy(bundle.string()), *settings.clock);
      batch.requests = std::move(pending);
      if (auto w = graph::write_llm_judge_batch(batch, *queue); !w)
        return tl::unexpected(Error(fmt::format("write llm-judge queue {}: {}", fs::display(*queue), w.error().message())));
      if (settings.out)
        settings.out(fmt::format("wrote {} pending cite(s) to {} for LLM judgment\n", batch.requests.size(),
                                 fs::display(*queue)));
    }
  }

  // 10. The report.
  std::string sites;
  for (std::size_t i = 0; i < report.citations.size(); ++i) {
    const auto& s = report.citations[i];
    if (i) sites += "\n";
    sites += fmt::format("{}@{}:{}", s.citekey, s.source_file, s.line);
  }
  report.citing_set_blake3 = hash::blake3_hex(sites);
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
