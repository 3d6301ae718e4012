// `cite add-local`: a PDF the user has on disk, for a work without an
// identifier, with the metadata given on the command line.

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/pdf.hpp"
#include "cite/store/citekey.hpp"
#include "cite/store/identity.hpp"
#include "cite/store/index.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"

#include <fmt/format.h>

namespace tamrow::cli::cite_cmd {

CmdStatus run_cite_add_local(const Path& library, const args::cite::AddLocal& a, const CiteIo& io) {
  // Reading the title from the PDF's own text is not part of this program
  // yet; a guessed title would give the entry a wrong key for good.
  if (a.deep_scan) return tl::unexpected(coded(errors::CodedKind::NotImplemented, "add-local --deep-scan: reading metadata from the PDF is not available yet"));
  if (!a.title || text::trim(*a.title).empty())
    return tl::unexpected(coded(errors::CodedKind::NotImplemented, "add-local: pass --title (reading the title from the PDF is not available yet)"));
  auto type = cite::entry_type_from_name(a.type);
  if (!type) return tl::unexpected(coded(errors::CodedKind::InvalidArgument, fmt::format("add-local: {}", type.error())));
  auto bytes = fs::read_file(a.pdf);
  if (!bytes) return tl::unexpected(cite_failure(fmt::format("read {}", a.pdf.string()), bytes.error()));

  auto lib = open_locked_library(library);
  if (!lib) return tl::unexpected(lib.error());

  cite::Metadata m;
  m.type = *type;
  m.title = std::string(text::trim(*a.title));
  m.authors = a.authors;
  m.year = a.year;
  const std::string digest = hash::sha256_hex(*bytes);
  auto identities = lib->handle.identities();
  if (!identities) return tl::unexpected(cite_failure("add-local", identities.error()));
  cite::IdentityMap& run = **identities;
  auto held = cite::find_entry_holding(run, m, digest);
  if (!held) return tl::unexpected(cite_failure("add-local", held.error()));
  std::optional<std::string> existing = *held;
  std::string key;
  if (!existing) {
    auto fresh = cite::generate_citekey(run, cite::citekey_seed(m), std::nullopt, std::nullopt, digest);
    if (!fresh) return tl::unexpected(cite_failure("add-local", fresh.error()));
    if (fresh->kind == cite::CitekeyOutcome::Kind::Existing) existing = fresh->key;
    key = std::move(fresh->key);
  }
  if (existing) {
    if (auto w = io.out(fmt::format("existing {}\n", *existing)); !w) return tl::unexpected(CommandError(w.error()));
    return {};
  }

  // Nothing to audit it against: no registry knows the work.
  cite::Entry e = cite::new_entry(std::move(key), std::move(m), cite::AuditStatus::unauditable, cite::DiscoveredBy::human,
                                  cite::MetadataSource::manual, io.clock->now());
  if (auto w = cite::write_entry(library, e); !w)
    return tl::unexpected(cite_failure(fmt::format("write {}", e.key), w.error()));
  if (auto r = cite::attach_pdf_to_entry(library, e.key, a.pdf, false); !r) {
    // An entry without the PDF it was made for is not what was asked for.
    if (auto p = cite::entry_toml_path(library, e.key)) {
      std::error_code ec;
      std::filesystem::remove(*p, ec);
    }
    return tl::unexpected(cite_failure("link", r.error()));
  }
  if (auto r = reindex_after_change(library); !r)
    return tl::unexpected(r.error());
  if (auto w = io.out(fmt::format("added {} ({})\n", e.key, a.pdf.string())); !w)
    return tl::unexpected(CommandError(w.error()));
  return {};
}

}  // namespace tamrow::cli::cite_cmd
