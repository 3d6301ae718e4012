/*
 * Serialises a command tree to one JSON object by streaming it through a writer, so the order of
 * the calls is the order of the members. The root's own arguments come before its subcommands, and
 * write_subcommands calls itself to reach the deeper levels. The string form only wraps the
 * streaming form around a local buffer.
 */
#include "cli/grammar/schema.hpp"

#include "base/json.hpp"

namespace tamrow::cli::grammar {
namespace {

void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v)
    w.string(*v);
  else
    w.null();
}

void write_arg(json::Writer& w, const Arg& a) {
  w.begin_object();
  w.key("name").string(a.id);
  // A zero short_name stands for no letter and becomes null; 'h' becomes the one-character string
  // "h".
  optional_string(w, "short", a.short_name ? std::optional<std::string>(std::string(1, a.short_name)) : std::nullopt);
  optional_string(w, "long", a.long_name.empty() ? std::nullopt : std::optional<std::string>(a.long_name));
  w.key("takes_value").boolean(a.takes_value());
  w.key("multiple").boolean(a.action == ArgAction::Append);
  w.key("required").boolean(a.required);
  optional_string(w, "default", a.default_value);
  optional_string(w, "help", a.help);
  optional_string(w, "value_name", a.takes_value() ? std::optional<std::string>(a.value_name) : std::nullopt);
  w.end_object();
}

void write_args(json::Writer& w, const Command& cmd) {
  w.key("args").begin_array();
  // Hidden arguments are written too, with nothing to mark them as hidden.
  for (const Arg& a : cmd.args) write_arg(w, a);
  w.end_array();
}

void write_subcommands(json::Writer& w, const Command& cmd) {
  w.key("subcommands").begin_array();
  for (const Command& s : cmd.subcommands) {
    w.begin_object();
    w.key("name").string(s.name);
    w.key("about").string(s.about);
    write_args(w, s);
    write_subcommands(w, s);
    w.key("is_alias").boolean(false);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

void write_cli_schema(json::Writer& w, const Command& root) {
  w.begin_object();
  w.key("name").string(root.name);
  // A root without a version yields an empty string here, not null.
  w.key("version").string(root.version.value_or(""));
  w.key("about").string(root.about);
  write_args(w, root);
  write_subcommands(w, root);
  w.end_object();
}

std::string cli_schema_json(const Command& root, json::Style style) {
  std::string out;
  json::Writer w(out, style);
  write_cli_schema(w, root);
  return out;
}

}  // namespace tamrow::cli::grammar
