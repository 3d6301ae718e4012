// The `cite` command frame. Its subcommand table is registered here by the
// cite family; until then the words after `cite` and its options are kept
// as given.
#include "cli/grammar/cite.hpp"

#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {

Command cite_command() {
  Command cite = command("cite", "Canonical citation library: add, render, sync, status, ...")
                     .arg(option("library").path().glob().about(
                         "Override the library root (default: `~/.tamrow/library`)"))
                     .needs_subcommand();
  cite.raw_tail = true;
  return cite;
}

CiteArgs fill_cite(const Matches& m) {
  return CiteArgs{m.opt_path("library"), args::cite::Unparsed{m.raw_tail()}};
}

}  // namespace tamrow::cli::grammar
