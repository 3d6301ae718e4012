#include "cli/cite_commands/envelope_text.hpp"

namespace tamrow::cli::cite_cmd {

std::string envelope_with_data(std::string_view command, std::string_view data_json, bool deterministic,
                               const std::optional<io::Verdict>& verdict,
                               const std::vector<io::Diagnostic>& diagnostics, bool always_write_diagnostics,
                               bool failed) {
  const bool ok = !failed && !(verdict && verdict->kind == io::Verdict::Kind::Unknown);
  std::string head;
  {
    json::Writer w(head);
    w.begin_object();
    w.key("ok").boolean(ok);
    if (verdict) io::write_verdict_field(w, *verdict);
    w.key("data").null();
    w.end_object();
  }
  // `head` ends in "null}"; the data text takes the place of the null.
  head.resize(head.size() - 5);
  std::string tail;
  {
    json::Writer w(tail);
    w.begin_object();
    if (always_write_diagnostics || !diagnostics.empty()) {
      w.key("diagnostics").begin_array();
      for (const auto& d : diagnostics) io::write_diagnostic(w, d);
      w.end_array();
    }
    io::write_meta_field(w, io::new_envelope_meta_at(command, time::utc_now(), deterministic));
    w.end_object();
  }
  std::string out = head;
  out += data_json;
  out += ',';
  out.append(tail, 1, std::string::npos);
  out += '\n';
  return out;
}

}  // namespace tamrow::cli::cite_cmd
