// The arXiv side of a fidelity run: the latest version of each cited
// e-print, its registration in the graph, and each citation's check of its
// cited version against the latest one.
#include "classifier/classifier.hpp"
#include "cite/audit/arxiv_version.hpp"
#include "fidelity-runner/run.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/retry.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tamrow::fidelity_runner {

namespace pe = public_apis::eprint;
using eprint_diff::ItemStatus;

namespace {

// A snapshot taken less than 86400 seconds, one day, before now stands in for asking arXiv. The
// comparison is strict, so one exactly that old no longer counts as fresh.
constexpr std::chrono::seconds kSnapshotFreshFor{86400};

// An absent field prints None and a present one, even when empty, prints Some(...), so the
// evidence text keeps the two apart.
std::string opt_debug(const std::optional<std::string>& s) {
  return s ? "Some(" + json::debug_quoted(*s) + ")" : std::string("None");
}

template <class N>
std::string opt_num(const std::optional<N>& n) {
  return n ? fmt::format("Some({})", *n) : std::string("None");
}

// The whole parsed entry as one text: what the probe saw, kept as evidence.
std::string entry_text(const cite::audit::ArxivEntry& e) {
  std::string authors = "[";
  for (std::size_t i = 0; i < e.authors.size(); ++i) authors += (i ? ", " : "") + json::debug_quoted(e.authors[i]);
  authors += "]";
  return fmt::format(
      "ArxivEntry {{ title: {}, arxiv_id: {}, authors: {}, published_year: {}, latest_version: {}, withdrawn: {}, "
      "summary: {}, comment: {}, license: {}, doi: {}, journal_ref: {} }}",
      json::debug_quoted(e.title), json::debug_quoted(e.arxiv_id), authors, opt_num(e.published_year),
      opt_num(e.latest_version), e.withdrawn, json::debug_quoted(e.summary), opt_debug(e.comment),
      opt_debug(e.license), opt_debug(e.doi), opt_debug(e.journal_ref));
}

// What a cached manifest gives as the latest version and when that was learned. The time decides
// whether the snapshot is still fresh and is also the stamp written back afterwards.
struct CachedSnapshot {
  std::uint32_t latest = 0;
  time::UtcTime taken_at;
};

// The newest snapshot recorded in any version directory of the identifier.
std::optional<CachedSnapshot> newest_cached_snapshot(const std::filesystem::path& cache, const std::string& id) {
  // The identifier becomes a directory name below, so one that the check refuses is treated as
  // having no snapshot at all.
  if (!pe::is_safe_cache_id(id)) return std::nullopt;
  auto names = fs::list_dir(cache / id);
  if (!names) return std::nullopt;
  std::optional<CachedSnapshot> best;
  for (const auto& name : *names) {
    auto text = fs::read_file(cache / id / name / "manifest.json");
    // A directory whose manifest cannot be read or parsed, or lacks either snapshot field, is
    // passed over, so it does not hide a good snapshot in another directory.
    if (!text) continue;
    auto m = pe::deserialize_bundle_manifest(*text);
    if (!m || !m->latest_version_snapshot || !m->snapshot_taken_at) continue;
    if (!best || *m->snapshot_taken_at > best->taken_at) best = CachedSnapshot{*m->latest_version_snapshot, *m->snapshot_taken_at};
  }
  return best;
}

using ProbeResult = cite::CiteResult<std::optional<cite::audit::ArxivEntry>>;

// arXiv's entry, retried only on its rate limit: three more tries after
// 4, 8 and 16 seconds, whatever wait the answer named.
ProbeResult probe_latest(FidelityRun& run, const std::string& id) {
  static time::RealSleeper real;
  Clients& c = *run.clients;
  const cite::audit::ArxivVersionContext ctx{c.eprints.limiter, run.settings->clock};
  retry::Policy policy{3, std::chrono::seconds(4), std::chrono::seconds(16),
                       run.settings->sleeper != nullptr ? run.settings->sleeper : &real};
  // A rate limit alone asks for another try. A success, an empty answer and every other error,
  // transport failures included, return at once and are left to the caller.
  return retry::with_retries(policy, [&](std::uint32_t) {
    auto got = cite::audit::fetch_arxiv_atom_entry(c.arxiv_api, id, std::nullopt, ctx);
    const bool limited = !got && got.error().template as<cite::cite_error::ArxivRateLimited>() != nullptr;
    return limited ? retry::again(std::move(got)) : retry::done(std::move(got));
  });
}

// The statuses that let an item explain a drift; an item with any other status is never named,
// even if the sentence refers to it.
bool counted_change(ItemStatus::Kind k) {
  return k == ItemStatus::Kind::Modified || k == ItemStatus::Kind::Removed || k == ItemStatus::Kind::Added;
}

// The label part of a change key "{file}#{label}", if it has one.
std::optional<std::string_view> key_label(std::string_view key, std::string_view value) {
  // The '#' must stand right before the value, so a value cannot match the mere tail of a label:
  // for "main.tex#eq:1", "eq:1" matches but "1" does not, as ':' precedes it. The strict size test
  // keeps the index from going below zero.
  if (key.size() <= value.size() || !key.ends_with(value) || key[key.size() - value.size() - 1] != '#')
    return std::nullopt;
  return key.substr(key.size() - value.size());
}

// Has to build keys in the form the diff uses, because `from_numbers` is searched with the diff's
// own keys. A labelled item gives "main.tex#eq:a", an unlabelled one starting at byte 120 gives
// "main.tex@120".
std::string item_key(const std::string& file, const std::optional<std::string>& label, std::size_t start) {
  return label ? fmt::format("{}#{}", file, *label) : fmt::format("{}@{}", file, start);
}

}  // namespace

// The first match wins, taking references in the order the classifier returns them and, for each,
// equations before figures. A label is compared whatever kind the reference has; a number is
// compared only for an equation reference.
std::optional<std::pair<std::string, std::string>> find_changed_coordinate(const MemoDiff& memo,
                                                                          const std::string& sentence) {
  for (const auto& ref : classifier::find_coordinate_references(sentence)) {
    const std::string& v = ref.value;
    for (const auto& c : memo.diff.equations) {
      if (!counted_change(c.status.kind)) continue;
      if (key_label(c.key, v)) return std::pair{std::string("equation"), v};
      // The number the writer saw is the cited version's, so only items of
      // that version (modified or removed) are matched by number.
      if (ref.kind == classifier::CoordRefKind::Equation && c.status.kind != ItemStatus::Kind::Added) {
        // If `from_numbers` maps "main.tex#eq:a" to "3" and that item was modified, a reference to
        // equation 3 gives the pair "equation" and "3".
        auto n = memo.from_numbers.find(c.key);
        if (n != memo.from_numbers.end() && n->second == v) return std::pair{std::string("equation"), v};
      }
    }
    // No numbers are kept for figures, so they can be matched by label alone.
    for (const auto& c : memo.diff.figures)
      if (counted_change(c.status.kind) && key_label(c.key, v)) return std::pair{std::string("figure"), v};
  }
  return std::nullopt;
}

// Settles each source once, before any citation is checked: the latest version comes from the
// cache or a probe, then that version's objects are fetched. A failure is stored in the source's
// state and the loop goes on. `register_arxiv_sources` needs the two lists filled here, and
// `check_arxiv_citation` needs the states.
void probe_arxiv_sources(FidelityRun& run, const std::vector<std::string>& ids) {
  Clients& c = *run.clients;
  const auto& cache = c.eprints.cache_root;
  for (const auto& id : ids) {
    ArxivSourceState st;
    std::optional<std::uint32_t> latest;
    std::optional<time::UtcTime> cached_at;  // when the version came from a cached snapshot
    const auto now = run.clock().now();
    // The cache is tried before the gate, so a source with a fresh snapshot is not marked
    // unchecked just because arXiv was given up on.
    if (auto snap = newest_cached_snapshot(cache, id); snap && now.plus(-kSnapshotFreshFor) < snap->taken_at) {
      run.warn(fmt::format("{}: latest_version={} (cached snapshot)", id, snap->latest));
      latest = snap->latest;
      cached_at = snap->taken_at;
    } else if (run.gates.arxiv.given_up()) {
      st.failure = not_checked_reason(run.gates.arxiv);
      st.not_checked = true;
      st.unreached = true;
    } else {
      auto got = probe_latest(run, id);
      const bool transport = !got && got.error().is_transport_failure();
      // Every probe reports to the gate, successes too, but only a transport failure is reported
      // as one; an error that arXiv itself answered with does not count towards giving up.
      run.gates.arxiv.record(transport, transport ? got.error().message() : std::string());
      if (!got) {
        st.failure = fmt::format("latest probe: {}", got.error().message());
        st.unreached = true;
      } else if (!*got) {
        // arXiv did answer here, so the source fails without being marked unreached.
        st.failure = fmt::format("arXiv has no entry for {}", id);
      }
      else {
        latest = (*got)->latest_version;
        // Only a live probe yields an entry to store as evidence; a version read from the cache
        // adds nothing to this list.
        run.probed_entries.emplace_back(id, entry_text(**got));
      }
    }
    // An entry may carry no version. Then nothing is fetched and no failure is set, and the
    // citations are scored without a latest version.
    if (latest) {
      auto snap = snapshot_version(c.eprints, id, *latest);
      if (auto* failure = std::get_if<SnapshotFailure>(&snap)) {
        st.failure = std::move(failure->text);
        st.unreached = failure->unreached;
      } else {
        auto& s = std::get<VersionSnapshot>(snap);
        // A snapshot taken from the cache keeps the time it was really
        // taken; stamping it anew would keep a stale version fresh forever.
        const time::UtcTime stamp = cached_at.value_or(run.clock().now());
        // A failure is only a warning, since the objects are already in hand; what is lost is the
        // recorded snapshot that could spare a later probe.
        if (auto b = pe::record_latest_version_snapshot(cache, id, *latest, *latest, stamp); !b)
          run.warn(fmt::format("warn: could not back-fill snapshot for {}v{}: {}", id, *latest, b.error().message()));
        // Copied rather than moved, because the same objects are moved into `fetched_latest` just
        // below while the state still needs its own for scoring.
        st.latest_objects = s.objects;
        st.bundle_roots[*latest] = s.bundle_root;
        run.fetched_latest.emplace_back(id, *latest, std::move(s.objects));
      }
    }
    // Set even when fetching the snapshot failed; `check_arxiv_citation` looks at the failure
    // first and returns before using the version.
    st.latest_version = latest;
    run.arxiv_states[id] = std::move(st);
  }
}

// Registers sources at two levels: the bare identifier with its probed entry as evidence, then the
// identifier with its version, such as "2101.00001v2", with the objects' digest and coordinates.
// Graph errors are reported to the run and do not stop the loops.
void register_arxiv_sources(FidelityRun& run) {
  auto& g = *run.graph;
  for (const auto& [id, text] : run.probed_entries) {
    graph::NewGraphEvidence ev{"source", "pending", fmt::format("{}/api/query?id_list={}", run.clients->arxiv_api.base_url, id),
                               graph::graph_timestamp(run.clock().now()), text, "arxiv atom probe"};
    if (auto r = graph::upsert_graph_source(g, graph::GraphSourceKind::Arxiv, {"arxiv", id}, ev); !r)
      run.graph_failed(fmt::format("register arxiv {}: {}", id, r.error().message()));
  }
  for (const auto& [id, version, objects] : run.fetched_latest) {
    const std::string vid = fmt::format("{}v{}", id, version);
    graph::NewGraphEvidence ev{"source", "pending", "arxiv://e-print/" + vid, graph::graph_timestamp(run.clock().now()),
                               objects.digest, "eprint extract"};
    auto src = graph::upsert_graph_source(g, graph::GraphSourceKind::Arxiv, {"arxiv", vid}, ev);
    if (!src) {
      run.graph_failed(fmt::format("register arxiv {}: {}", vid, src.error().message()));
      // The coordinates hang on the source's uuid, so without a source there is nothing to attach
      // them to.
      continue;
    }
    std::vector<graph::NewGraphCoordinate> coords;
    for (const auto& e : objects.equations) {
      json::json loc = {{"source_path", e.file}, {"byte_start", e.start}, {"byte_end", e.end},
                        {"environment", e.environment}, {"number", eprint_diff::tagged_number(e.number)}};
      loc["label"] = e.label ? json::json(*e.label) : json::json(nullptr);
      // Named by file and byte range, as in "main.tex:120:180", so an equation without a label
      // still gets a name of its own.
      coords.push_back({"equation", fmt::format("{}:{}:{}", e.file, e.start, e.end), std::move(loc)});
    }
    for (const auto& f : objects.figures) {
      json::json loc = {{"source_path", f.file}, {"byte_start", f.start}, {"byte_end", f.end}};
      loc["label"] = f.label ? json::json(*f.label) : json::json(nullptr);
      loc["caption"] = f.caption ? json::json(*f.caption) : json::json(nullptr);
      // The "fig:" prefix keeps a figure's name apart from that of an equation with the same file
      // and range.
      coords.push_back({"figure", fmt::format("fig:{}:{}:{}", f.file, f.start, f.end), std::move(loc)});
    }
    if (auto r = graph::insert_graph_coordinates(g, src->uuid, coords); !r)
      run.graph_failed(fmt::format("register coordinates of {}: {}", vid, r.error().message()));
  }
}

namespace {

// The citation's verdict against the latest version: the diff from the
// cited version when they differ (made once per pair of versions), and the
// changed item its sentence names, if any.
void score_against_latest(FidelityRun& run, const Occurrence& occ, const Resolution& res, ArxivSourceState& st,
                          RoadResult& out) {
  const std::string& id = *res.arxiv_id;
  const auto cited = res.arxiv_version;
  const auto latest = st.latest_version;
  const MemoDiff* memo = nullptr;
  // When the citation names no version, the latest is unknown or the two are equal, `memo` stays
  // null and the scorer is given no diff.
  if (cited && latest && *cited != *latest) {
    const auto key = std::make_tuple(id, *cited, *latest);
    auto snap = snapshot_version(run.clients->eprints, id, *cited);
    if (const auto* failure = std::get_if<SnapshotFailure>(&snap); failure && failure->unreached) {
      // Without the cited version there is no diff: the drift is not known.
      out.unreached = &run.gates.arxiv;
      out.unreached_reason = failure->text;
    }
    if (auto* s = std::get_if<VersionSnapshot>(&snap)) {
      auto it = run.diff_memo.find(key);
      if (it == run.diff_memo.end()) {
        MemoDiff m;
        // Only resolved numbers are kept; an equation whose number could not be settled can still
        // be matched by its label.
        for (const auto& e : s->objects.equations)
          if (e.number.kind == eprint_diff::EquationNumber::Kind::Resolved)
            m.from_numbers[item_key(e.file, e.label, e.start)] = e.number.text;
        eprint_diff::EprintVersion from{fmt::format("v{}", *cited), s->bundle_root, s->objects};
        eprint_diff::EprintVersion to{fmt::format("v{}", *latest), st.bundle_roots[*latest],
                                      st.latest_objects.value_or(eprint_diff::LatexObjects{})};
        auto d = eprint_diff::diff_eprint_versions(from, to, run.clock());
        if (d) {
          m.diff = std::move(*d);
        } else {
          run.warn(fmt::format("warn: diff {} v{}->v{} failed: {}; treating as no-diff", id, *cited, *latest,
                               d.error().message()));
          // The empty diff is stored under the same key as a real one, so later citations of this
          // pair of versions neither repeat the failed diff nor its warning.
          m.diff.from_version = from.label;
          m.diff.to_version = to.label;
          m.diff.computed_at = run.clock().now();
          m.from_numbers.clear();
        }
        it = run.diff_memo.emplace(key, std::move(m)).first;
      }
      memo = &it->second;
    } else if (auto it = run.diff_memo.find(key); it != run.diff_memo.end()) {
      // The cited version could not be had this time, but an earlier citation already made this
      // pair's diff, so that one is used.
      memo = &it->second;
    }
  }
  out.score = fidelity::score_arxiv(occ, res, st.latest_objects ? &*st.latest_objects : nullptr, latest,
                                    memo ? &memo->diff : nullptr, run.clock());
  // Only a plain drift is refined, and only with a diff and a recorded context for this key in
  // this file. If the sentence names no changed item, the verdict stays as the scorer gave it.
  if (out.score.verdict.kind == fidelity::Verdict::Kind::Drifted && memo != nullptr) {
    if (const auto* ctx = find_context(run.contexts, occ.file, occ.key)) {
      if (auto hit = find_changed_coordinate(*memo, context_sentence(*ctx))) {
        out.score.verdict.kind = fidelity::Verdict::Kind::PreciseDrift;
        out.score.verdict.coord_kind = hit->first;
        out.score.verdict.coord_identifier = hit->second;
      }
    }
  }
}

}  // namespace

// Needs `res.arxiv_id` to be set and `probe_arxiv_sources` to have run for it; an identifier that
// was never probed would get a blank state here and be scored with no latest version.
RoadResult check_arxiv_citation(FidelityRun& run, const Occurrence& occ, const Resolution& res) {
  const std::string& id = *res.arxiv_id;
  ArxivSourceState& st = run.arxiv_states[id];
  RoadResult out;
  if (st.not_checked) {
    // Called for each citation, so the gate counts skipped citations rather than skipped sources.
    run.gates.arxiv.skip();
    out.not_checked = true;
  }
  if (st.unreached) {
    out.unreached = &run.gates.arxiv;
    out.unreached_reason = st.failure.value_or("");
  }
  if (st.failure) {
    // The scorer is not run for a failed source, so the citation's own fields are filled in by
    // hand. The early return also means that nothing is put in the graph for it.
    out.score.citekey = occ.key;
    out.score.source_file = occ.file;
    out.score.macro_name = occ.command;
    out.score.line = occ.line;
    out.score.verdict.kind = fidelity::Verdict::Kind::Unknown;
    out.score.verdict.reason = *st.failure;
    return out;
  }
  // The key's check in this file is made once: the versions, the diff and
  // the sentence that may name a changed item are the same for each of its
  // citations there. Each is still recorded in the graph on its own.
  auto key = std::make_pair(occ.key, occ.file);
  if (auto known = run.arxiv_answers.find(key); known != run.arxiv_answers.end()) {
    take_answer(out, occ, known->second);
  } else {
    score_against_latest(run, occ, res, st, out);
    // The found source is left empty, because on this road each citation registers its source
    // itself just below.
    run.arxiv_answers.emplace(std::move(key), KeyAnswer{out.score, std::nullopt, out.unreached, out.unreached_reason});
  }
  graph::NewGraphEvidence ev{"source", "pending", "arxiv://cite/" + id, graph::graph_timestamp(run.clock().now()),
                             occ.key, "cite registration"};
  auto src = register_source(run, graph::GraphSourceKind::Arxiv, {"arxiv", id}, ev);
  if (!src) {
    run.graph_failed(fmt::format("register arxiv {}: {}", id, src.error().message()));
    // The score already made is still returned; only the citation record and its pending judgment
    // are missing.
    return out;
  }
  auto rec = record_citation(*run.graph, occ, run.citing_doc_blake3, *src, "arxiv", {"arxiv", id}, run.contexts,
                             run.clock(), &run.findings);
  for (auto& f : rec.failures) run.graph_failed(std::move(f));
  out.pending = std::move(rec.pending);
  return out;
}

}  // namespace tamrow::fidelity_runner
