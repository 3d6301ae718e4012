// `tamrow cite llm-judge`: an outside agent works through the batch of
// citations that no rule classified, one chained command at a time. The
// batch file is the only state between the commands.

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/cite_commands/envelope_text.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/cite_commands/graph_commands.hpp"
#include "graph/citation_graph.hpp"
#include "graph/llm_judge.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tamrow::cli::cite_cmd {

namespace {

namespace lj = args::cite::llm_judge;

// Both views point at string literals, which last for the whole run.
struct FunctionChoice {
  std::string_view code;
  std::string_view meaning;
};
// The prompt lists the choices in this order. run_answer passes the agent's word on without
// consulting this table, so the codes must agree with what graph::answer_llm_judge_request
// accepts. The size is part of the type: with too few rows the rest would be blank and show up as
// blank choices.
constexpr std::array<FunctionChoice, 8> kChoices = {{
    {"supporting", "the cited work supports the claim"},
    {"contrasting", "the cited work is contrasted with or contradicted"},
    {"mentioning", "the work is mentioned as an example or pointer"},
    {"methods", "the citing work uses the cited method or tool"},
    {"background", "background or overview reading"},
    {"distinguishing", "compared with, distinguished from"},
    {"extended_by", "the citing work builds on or extends the cited work"},
    {"refuted_by", "the cited work is said to fail, err or overlook something"},
}};

// A word the shell reads back unchanged: single quotes, with each single
// quote of the text closed, escaped and reopened. The batch path and the
// request id come from files an agent may not control, and the prompt asks
// it to run the command line as printed.
std::string shell_quote(std::string_view s) {
  // The text `it's` becomes `'it'\''s'`, and an empty text becomes `''`, which the shell still
  // reads as one argument.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// A text as a markdown block quote, line by line.
std::string block_quote(std::string_view s) {
  std::string out;
  std::size_t start = 0;
  // The text `a`, an empty line and `b` gives `> a`, `>` and `> b`; the bare mark keeps the quote
  // in one piece across the gap. An empty text yields a single `>`. After a final newline `start`
  // equals the length, which substr allows, so one more `>` follows.
  for (;;) {
    const auto nl = s.find('\n', start);
    const auto line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += line.empty() ? ">\n" : fmt::format("> {}\n", line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Builds the whole prompt for one request: where the citation stands, the quoted text, any earlier
// classifications, the choices, and the command that records the answer. That command feeds
// run_answer, so its option names have to match the command line.
std::string render_markdown(const graph::LlmJudgeRequest& r, const Path& batch) {
  const auto& c = r.context;
  std::string md = fmt::format("# Citation function: request {}\n\n", r.request_id);
  md += fmt::format("- Citing document: `{}`, line {}\n", c.citing_doc, c.line);
  // Doubled braces print as literal ones, so the macro `cite` with the key `k1` comes out as
  // `\cite{k1}`.
  md += fmt::format("- Citation: `\\{}{{{}}}`\n", c.macro_name, c.citekey);
  std::string section;
  for (const auto& s : c.section_path) section += (section.empty() ? "" : " > ") + s;
  md += fmt::format("- Section: {}\n", section.empty() ? "(none)" : section);
  std::string ids;
  // Each identifier is a pair of scheme and value, joined by a colon, with commas between pairs.
  for (const auto& p : c.cited_source.identifiers) ids += (ids.empty() ? "" : ", ") + p[0] + ":" + p[1];
  md += fmt::format("- Cited source: {} ({})\n\n", c.cited_source.kind, ids.empty() ? "no identifiers" : ids);
  md += "## Citing sentence\n\n" + block_quote(c.sentence_text) + "\n";
  md += "## Paragraph\n\n" + block_quote(c.paragraph_text) + "\n";
  if (!c.prior_classifications.empty()) {
    md += "## Earlier classifications\n\n";
    for (const auto& p : c.prior_classifications)
      md += fmt::format("- {}: {} ({}){}\n", p.tier, p.function, json::format_f32(p.confidence),
                        p.rationale ? " - " + *p.rationale : std::string());
    md += "\n";
  }
  md += "## Task\n\nWhat does the citing sentence use the cited work for? Choose one function:\n\n";
  for (const auto& ch : kChoices) md += fmt::format("- `{}`: {}\n", ch.code, ch.meaning);
  md += "\nGive a confidence from 0.0 to 1.0 and a one-sentence rationale, then record the answer with:\n\n";
  // The batch path and the request id are filled in and quoted; the function, confidence and
  // rationale remain placeholders for the agent to replace.
  md += fmt::format(
      "```\ntamrow cite llm-judge answer --batch {} --request-id {} --function <FUNCTION> --confidence <0.0-1.0> "
      "--rationale '<one sentence>'\n```\n",
      shell_quote(fs::display(batch)), shell_quote(r.request_id));
  return md;
}

CmdStatus write_out(const CiteIo& io, const std::string& text) {
  if (auto w = io.out(text); !w) return tl::unexpected(CommandError(w.error()));
  return {};
}

// Reads the batch and counts its requests without changing the file, so it can be run at any point
// of the exchange.
CmdExit run_status(const lj::Status& a, const CiteIo& io) {
  auto batch = graph::read_llm_judge_batch(a.batch);
  if (!batch) return tl::unexpected(CommandError(batch.error()));
  const auto n = graph::count_llm_judge_requests(*batch);
  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object()
        .key("batch").string(fs::display(a.batch))
        .key("created_at").string(batch->created_at)
        .key("bundle_path").string(batch->bundle_path)
        .key("total").unsigned_integer(n.total)
        .key("pending").unsigned_integer(n.pending)
        .key("answered").unsigned_integer(n.answered)
        .end_object();
    out = envelope_with_data("cite.llm-judge.status", data, io.deterministic);
  } else {
    out = fmt::format("batch: {}\ncreated_at: {}\nbundle_path: {}\nrequests: {} total, {} pending, {} answered\n",
                      fs::display(a.batch), batch->created_at, batch->bundle_path, n.total, n.pending, n.answered);
  }
  if (auto w = write_out(io, out); !w) return tl::unexpected(w.error());
  return std::uint8_t{0};
}

// The request format is this subcommand's own --format, apart from the
// output format of the envelope.
CmdExit run_next(const lj::Next& a, const CiteIo& io) {
  auto batch = graph::read_llm_judge_batch(a.batch);
  if (!batch) return tl::unexpected(CommandError(batch.error()));
  // The request is reached by a pointer obtained from the batch, so `batch` has to stay alive
  // until the text is rendered.
  const auto* r = graph::next_pending_llm_judge_request(*batch);
  if (r == nullptr) {
    // This line is plain text even in machine mode or with the JSON request format. A loop should
    // therefore test the exit status before it parses the output.
    if (auto w = write_out(io, fmt::format("no pending requests in {}\n", fs::display(a.batch))); !w)
      return tl::unexpected(w.error());
    return std::uint8_t{1};
  }
  std::string out = a.format == args::cite::LlmJudgeFormat::Json ? json::to_text(*r) + "\n" : render_markdown(*r, a.batch);
  if (auto w = write_out(io, out); !w) return tl::unexpected(w.error());
  return std::uint8_t{0};
}

// Hands over the path instead of a loaded batch, as the graph function does the reading and
// recording itself. The counts it returns supply the pending number, so the file is not read again
// here.
CmdExit run_answer(const lj::Answer& a, const CiteIo& io) {
  auto counts = graph::answer_llm_judge_request(a.batch, a.request_id, a.function, a.confidence, a.rationale, *io.clock);
  if (!counts) return tl::unexpected(CommandError(counts.error()));
  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object()
        .key("request_id").string(a.request_id)
        .key("function").string(a.function)
        .key("pending").unsigned_integer(counts->pending)
        .end_object();
    out = envelope_with_data("cite.llm-judge.answer", data, io.deterministic);
  } else {
    out = fmt::format("recorded answer for {}; {} pending\n", a.request_id, counts->pending);
  }
  if (auto w = write_out(io, out); !w) return tl::unexpected(w.error());
  return std::uint8_t{0};
}

// The batch is read before the graph is opened, so an unreadable batch ends the command without
// touching the graph. Requests still pending are not checked for here; the batch is passed on
// whole.
CmdExit run_commit(const lj::Commit& a, const CiteIo& io) {
  auto batch = graph::read_llm_judge_batch(a.batch);
  if (!batch) return tl::unexpected(CommandError(batch.error()));
  auto graph_path = paths::citation_graph_path();
  if (!graph_path) return tl::unexpected(plain(fmt::format("cannot determine graph db path: {}", graph_path.error().message())));
  auto g = graph::open_citation_graph(*graph_path, *io.clock);
  if (!g) return tl::unexpected(plain(fmt::format("graph open: {}", g.error().message())));
  auto n = graph::commit_llm_judge_batch(*g, *batch);
  if (!n) return tl::unexpected(CommandError(n.error()));
  std::string out;
  if (io.machine) {
    std::string data;
    json::Writer w(data);
    w.begin_object()
        .key("committed").unsigned_integer(*n)
        .key("graph").string(fs::display(*graph_path))
        .end_object();
    out = envelope_with_data("cite.llm-judge.commit", data, io.deterministic);
  } else {
    out = fmt::format("committed {} classification(s) to {}\n", *n, fs::display(*graph_path));
  }
  // The commit has already succeeded at this point, so an error from this write concerns only the
  // output.
  if (auto w = write_out(io, out); !w) return tl::unexpected(w.error());
  return std::uint8_t{0};
}

}  // namespace

// Dispatches on the type of the parsed subcommand. For each type only the matching branch is
// compiled, and the last one takes whatever is not named above it, which is Commit. A new
// subcommand needs its own branch, or it would be handed to run_commit.
CmdExit run_llm_judge(const args::cite::LlmJudge& a, const CiteIo& io) {
  return std::visit(
      [&](const auto& c) -> CmdExit {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, lj::Status>) return run_status(c, io);
        else if constexpr (std::is_same_v<C, lj::Next>) return run_next(c, io);
        else if constexpr (std::is_same_v<C, lj::Answer>) return run_answer(c, io);
        else return run_commit(c, io);
      },
      a.command);
}

}  // namespace tamrow::cli::cite_cmd
