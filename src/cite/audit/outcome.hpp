#pragma once
// The common answers of the registries: what a metadata source says about
// one identifier (LookupOutcome), what a per-entry audit step concludes
// (AuditOutcome), and the interface through which the commands that add
// works ask a registry, or a chain of them, about an identifier.

#include "cite/error.hpp"
#include "cite/library/entry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::audit {

// The registry or origin a record came from (the library's own enumeration).
using SourceOfTruth = cite::MetadataSource;

enum class IdentifierKind { doi, arxiv, isbn, url };

struct LookupOutcome {
  enum class Kind {
    Found,        // the registry knows the work; `metadata` is the draft
    NotFound,     // unknown identifier, or a kind this source does not serve
    Unreachable,  // no usable answer; `error` says why
  };
  Kind kind = Kind::NotFound;
  Metadata metadata;  // Found only: the fields the registry supplies, nothing else
  SourceOfTruth source = SourceOfTruth::manual;
  std::optional<CiteError> error;  // Unreachable only
  // Found: the DOI as the registry's own record names it, when it names
  // one. The draft keeps the DOI asked; an add compares the two.
  std::optional<std::string> record_doi;

  static LookupOutcome found(Metadata m, SourceOfTruth s) {
    LookupOutcome o;
    o.kind = Kind::Found;
    o.metadata = std::move(m);
    o.source = s;
    return o;
  }
  static LookupOutcome not_found() { return LookupOutcome{}; }
  static LookupOutcome unreachable(CiteError e) {
    LookupOutcome o;
    o.kind = Kind::Unreachable;
    o.error = std::move(e);
    return o;
  }
};

struct AuditOutcome {
  enum class Kind {
    Match,              // every compared field agreed
    Drift,              // at least one compared field differed
    Unreachable,        // no usable upstream record
    MissingIdentifier,  // the entry lacks the identifier the step needs
  };
  Kind kind = Kind::Unreachable;
  std::vector<std::string> fields_matched;  // Match and Drift
  std::vector<std::string> fields_changed;  // Drift

  // Match when nothing changed, else Drift with both lists.
  static AuditOutcome from_fields(std::vector<std::string> matched, std::vector<std::string> changed) {
    AuditOutcome o;
    o.kind = changed.empty() ? Kind::Match : Kind::Drift;
    o.fields_matched = std::move(matched);
    o.fields_changed = std::move(changed);
    return o;
  }
  static AuditOutcome unreachable() { return AuditOutcome{}; }
  static AuditOutcome missing_identifier() {
    AuditOutcome o;
    o.kind = Kind::MissingIdentifier;
    return o;
  }
};

// A registry, or a chain of registries, that turns an identifier into a
// metadata draft. Sources are built once per command and shared read-only
// by every lookup it runs, possibly from several threads at once.
class MetadataSource {
 public:
  virtual ~MetadataSource() = default;
  // Stands for the source, e.g. as provenance of an entry made without
  // fetched metadata.
  virtual SourceOfTruth source() const = 0;
  virtual bool supports(IdentifierKind kind) const = 0;
  // Blocks until the registries answer. A kind the source does not serve
  // answers NotFound without a request.
  virtual LookupOutcome lookup(IdentifierKind kind, std::string_view identifier) const = 0;
};

}  // namespace tamrow::cite::audit
