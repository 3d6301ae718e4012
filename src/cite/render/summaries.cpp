#include "cite/render/summaries.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tamrow::cite {

namespace {

constexpr std::string_view kTemplateBody =
    "## Cited claim\n"
    "(One paragraph paraphrasing the specific fact this entry backs in the manuscript, with page "
    "or section references.)\n";

std::string front_matter(const Entry& entry) {
  const Metadata& m = entry.metadata;
  std::string out = "---\n";
  out += fmt::format("citekey: {}\n", entry.key);
  out += fmt::format("schema_version: {}\n", entry.schema_version);
  out += fmt::format("title: {}\n", yaml_quote(m.title));
  out += "authors:\n";
  for (const auto& a : m.authors) out += fmt::format("  - {}\n", yaml_quote(a));
  if (m.year) out += fmt::format("year: {}\n", *m.year);
  if (m.doi) out += fmt::format("doi: {}\n", *m.doi);
  if (entry.pdf.sha256) out += fmt::format("pdf_sha256: {}\n", *entry.pdf.sha256);
  if (!entry.audits.empty()) {
    const AuditEvent& last = entry.audits.back();
    out += "verified:\n";
    out += fmt::format("  at: {}\n",
                       time::format_rfc3339(last.at, time::Fraction::Auto, time::Zone::PlusZero));
    out += fmt::format("  by: {}\n", name_of(last.by));
    out += fmt::format("  fields_matched: [{}]\n", fmt::join(last.fields_matched, ", "));
  }
  out += "---\n";
  return out;
}

// The body of an existing note: what follows its front matter, or all of it
// when it has none.
std::string_view body_of(std::string_view note) {
  if (note.size() >= 4 && note.substr(0, 4) == "---\n") {
    auto close = note.find("\n---\n", 4);
    if (close != std::string_view::npos) return note.substr(close + 5);
  }
  return note;
}

}  // namespace

CiteStatus render_entry_summary(const Entry& entry, const std::filesystem::path& note) {
  std::string existing;
  bool have_note = true;
  auto read = fs::read_file(note);
  if (!read) {
    if (read.error().sys_errno() != ENOENT) return cite_fail(CiteError::io(read.error()));
    have_note = false;
  } else {
    existing = std::move(*read);
    if (!text::is_valid_utf8(existing))
      return cite_fail(cite_error::Io{EILSEQ, "stream did not contain valid UTF-8"});
  }

  std::string out = front_matter(entry);
  out += have_note ? body_of(existing) : kTemplateBody;

  // A note kept elsewhere and linked in is replaced at its real place, so
  // the link keeps pointing at the user's text.
  std::filesystem::path target = note;
  std::error_code ec;
  if (have_note && std::filesystem::is_symlink(note, ec)) {
    auto real = std::filesystem::canonical(note, ec);
    if (ec) return cite_fail(CiteError::io_errno(ec.value()));
    target = std::move(real);
  }
  fs::AtomicWriteOptions opts;
  opts.keep_existing_mode = true;
  if (auto st = fs::write_file_atomic(target, out, opts); !st)
    return cite_fail(CiteError::io(st.error()));
  return {};
}

// A YAML double-quoted scalar: its other controls and DEL are escaped as
// \xXX, a form JSON's string writer has not, so the quoting stays its own.
std::string yaml_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string escape_html_text(std::string_view s) {
  std::string decoded(s);
  auto replace_all = [&decoded](std::string_view from, std::string_view to) {
    std::string next;
    std::size_t pos = 0;
    while (true) {
      auto hit = decoded.find(from, pos);
      if (hit == std::string::npos) break;
      next.append(decoded, pos, hit - pos);
      next += to;
      pos = hit + from.size();
    }
    next.append(decoded, pos);
    decoded = std::move(next);
  };
  replace_all("&amp;", "&");
  replace_all("&lt;", "<");
  replace_all("&gt;", ">");
  replace_all("&quot;", "\"");
  replace_all("&apos;", "'");
  replace_all("&#39;", "'");

  // BibTeX counts every brace, escaped or not, so a brace without a partner
  // would end the value early or swallow the rest of the file.
  std::vector<bool> unpaired(decoded.size(), false);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '{') {
      open.push_back(i);
    } else if (decoded[i] == '}') {
      if (open.empty()) {
        unpaired[i] = true;
      } else {
        open.pop_back();
      }
    }
  }
  for (std::size_t i : open) unpaired[i] = true;

  std::string out;
  out.reserve(decoded.size() + 8);
  bool escaped = false;  // the previous character was an escaping backslash
  // Inside mathematics (`$...$`, `$$...$$`, `\(...\)`, `\[...\]`) the
  // specials are TeX's own: `$\ell_{p}$` is a subscript, not an underscore.
  bool math = false;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const char c = decoded[i];
    if (unpaired[i]) {
      // `\{` already meant a literal brace; the command replaces both.
      if (escaped) out.pop_back();
      out += c == '{' ? "\\textbraceleft{}" : "\\textbraceright{}";
      escaped = false;
    } else if (c == '$' && !escaped) {
      out.push_back(c);
      if (i + 1 < decoded.size() && decoded[i + 1] == '$') out.push_back(decoded[++i]);
      math = !math;
    } else if (escaped && (c == '(' || c == '[' || c == ')' || c == ']')) {
      out.push_back(c);
      math = c == '(' || c == '[';
      escaped = false;
    } else if (math) {
      out.push_back(c);
      escaped = c == '\\' && !escaped;
    } else if (c == '#' || c == '%' || c == '&' || c == '_') {
      if (!escaped) out.push_back('\\');
      out.push_back(c);
      escaped = false;
    } else {
      out.push_back(c);
      escaped = c == '\\' && !escaped;
    }
  }
  return out;
}

}  // namespace tamrow::cite
