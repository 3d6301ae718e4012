// Record identifiers in entry files: reading the three nested one-key tables
// and the records of the legal, pharma and edu families, and writing them
// back as tables in declaration order.

#include "base/toml_read.hpp"
#include "cite/library/entry_toml.hpp"

#include <array>
#include <optional>

namespace tamrow::cite {

namespace {

using toml::opt;
using toml::read_char;
using toml::read_string;
using toml::read_u32;
using toml::Record;
using toml::req;
using toml::Value;

// How a record given as an array of its values may be shortened.
enum class Positional {
  // Trailing optional fields may be left out (edu).
  UpToRequired,
  // Every field, optional ones included, needs an element (legal).
  AllFields,
};

// A family record: read by field keys from a table or by position from an
// array. A native date-time stands where a table was expected and has none
// of the record's keys, so it reads as a table missing its first field.
template <class T>
toml::Read<T> read_ident_record(const Value& v, const Record<T>& rec, Positional positional) {
  // front() needs a record with at least one field. A date-time given for a bluebook record is
  // reported as a missing case_name.
  if (v.is_datetime()) return tl::unexpected(toml::missing_field(rec.fields.front().name, v));
  // Optional fields count towards the length here. FederalRegisterCite has three fields, so an
  // array of two fails with "invalid length 2, expected struct FederalRegisterCite with 3
  // elements", although year is optional. Longer arrays, and short ones under UpToRequired, are
  // left to read_record.
  if (positional == Positional::AllFields && v.is_array() && v.as_array().size() < rec.fields.size()) {
    auto n = rec.fields.size();
    return tl::unexpected(toml::error_at(fmt::format("invalid length {}, expected {} with {} element{}",
                                                     v.as_array().size(), rec.expecting, n, n == 1 ? "" : "s"),
                                         v.span));
  }
  return toml::read_record(v, rec);
}

// Lifts a result into a wider variant: a record into its family, and in read_record_ident a family
// into RecordIdent. An error is moved across unchanged, so the position and keys it already
// carries survive.
template <class Family, class T>
toml::Read<Family> as_family(toml::Read<T> r) {
  if (!r) return tl::unexpected(std::move(r.error()));
  return Family(std::move(*r));
}

// `v` read as the record of variant `idx` of a family whose variants are
// `records`, in order; an index past the last reads as the last.
template <class Family, class... T>
toml::Read<Family> read_variant_record(std::size_t idx, const Value& v, Positional positional,
                                       const Record<T>&... records) {
  // The records have different types and cannot be indexed at run time, so the fold below visits
  // them in turn and the chosen one fills this slot. It starts empty because there is no result to
  // hold before the choice is made.
  std::optional<toml::Read<Family>> out;
  std::size_t i = 0;
  // Needs at least one record: with an empty pack the subtraction would wrap around.
  const std::size_t last = sizeof...(T) - 1;
  auto read_if_chosen = [&](const auto& rec) {
    // Testing out first keeps it to a single read. Without that, index 1 of six would be read at
    // position 1 and then replaced at position 5, where i == last holds as well. For index 2 of
    // the legal records, positions 0 and 1 are passed over, CelexCode is read, and 3 to 5 find the
    // slot filled.
    if (!out && (i == idx || i == last)) out.emplace(as_family<Family>(read_ident_record(v, rec, positional)));
    ++i;
  };
  (read_if_chosen(records), ...);
  // The slot is filled by now: if no earlier position matched, the last one was read.
  return std::move(*out);
}

// ---- legal -------------------------------------------------------------------

// Built on first use rather than at start-up: most runs of the program
// never read these files.
struct Records1 {
  // The order of the fields carries meaning. It is the order in which an array's elements are
  // taken, and the first field is the one named when a date-time stands in the record's place. The
  // leading string is the text that length errors give as the expected type.
  const Record<BluebookCitation> kBluebook{"struct BluebookCitation",
                                           {
                                               req("case_name", &BluebookCitation::case_name, read_string),
                                               req("volume", &BluebookCitation::volume, read_u32),
                                               req("reporter", &BluebookCitation::reporter, read_string),
                                               req("first_page", &BluebookCitation::first_page, read_u32),
                                               req("year", &BluebookCitation::year, read_u32),
                                           }};

  const Record<EcliCitation> kEcli{"struct EcliCitation",
                                   {
                                       req("country", &EcliCitation::country, read_string),
                                       req("court", &EcliCitation::court, read_string),
                                       req("year", &EcliCitation::year, read_u32),
                                       req("ordinal", &EcliCitation::ordinal, read_string),
                                   }};

  // sector goes through read_char, not read_string: the member is a std::string but has to hold
  // exactly one character.
  const Record<CelexCode> kCelex{"struct CelexCode",
                                 {
                                     req("sector", &CelexCode::sector, read_char),
                                     req("year", &CelexCode::year, read_u32),
                                     req("document_type", &CelexCode::document_type, read_string),
                                     req("natural_number", &CelexCode::natural_number, read_string),
                                 }};

  const Record<FederalRegisterCite> kFederalRegister{"struct FederalRegisterCite",
                                                     {
                                                         req("volume", &FederalRegisterCite::volume, read_u32),
                                                         req("page", &FederalRegisterCite::page, read_u32),
                                                         opt("year", &FederalRegisterCite::year, read_u32),
                                                     }};

  const Record<USCodeCite> kUSCode{"struct USCodeCite",
                                   {
                                       req("title", &USCodeCite::title, read_u32),
                                       req("section", &USCodeCite::section, read_string),
                                   }};

  // Only application_number is required in a table, yet an array needs three elements, since
  // read_legal_at reads with AllFields.
  const Record<HudocCitation> kHudoc{"struct HudocCitation",
                                     {
                                         req("application_number", &HudocCitation::application_number, read_string),
                                         opt("respondent", &HudocCitation::respondent, read_string),
                                         opt("year", &HudocCitation::year, read_u32),
                                     }};
};

// A function-local static is initialised once, even when several threads make the first call
// together, and the reference stays valid until the program ends. The other records functions work
// the same way.
const Records1& records1() {
  static const Records1 r;
  return r;
}

toml::Read<LegalIdent> read_legal_at(std::size_t idx, const Value& v) {
  const auto& r = records1();
  // The argument order has to be that of legal_variant_names(), because idx is a position in that
  // list. Two records swapped here would still compile and read each variant with the other's
  // fields.
  return read_variant_record<LegalIdent>(idx, v, Positional::AllFields, r.kBluebook, r.kEcli, r.kCelex,
                                         r.kFederalRegister, r.kUSCode, r.kHudoc);
}

// ---- pharma ------------------------------------------------------------------

constexpr std::array<std::pair<std::string_view, NdcSegments>, 3> kNdcSegments{{
    {"FourFourTwo", NdcSegments::FourFourTwo},
    {"FiveThreeTwo", NdcSegments::FiveThreeTwo},
    {"FiveFourOne", NdcSegments::FiveFourOne},
}};

// Reading looks a value up by name, but record_table indexes the table with the enumerator's
// value, so the rows have to stay in enumerator order. The same holds for kNdcSegments.
constexpr std::array<std::pair<std::string_view, FdaApplicationType>, 3> kFdaTypes{{
    {"Nda", FdaApplicationType::Nda},
    {"Anda", FdaApplicationType::Anda},
    {"Bla", FdaApplicationType::Bla},
}};

// Built on first use rather than at start-up: most runs of the program
// never read these files.
struct Records2 {
  const Record<NctNumber> kNct{"struct NctNumber", {req("digits", &NctNumber::digits, read_string)}};
  const Record<IsrctnNumber> kIsrctn{"struct IsrctnNumber", {req("digits", &IsrctnNumber::digits, read_string)}};

  const Record<EudractNumber> kEudract{"struct EudractNumber",
                                       {
                                           req("year", &EudractNumber::year, read_u32),
                                           req("sequence", &EudractNumber::sequence, read_string),
                                           req("check", &EudractNumber::check, read_string),
                                       }};

  const Record<EuCtNumber> kEuCt{"struct EuCtNumber",
                                 {
                                     req("year", &EuCtNumber::year, read_u32),
                                     req("sequence", &EuCtNumber::sequence, read_string),
                                     req("group_three", &EuCtNumber::group_three, read_string),
                                     req("group_four", &EuCtNumber::group_four, read_string),
                                 }};

  // segments is an enumeration held as text: enum_of turns the name into the enumerator through
  // kNdcSegments, the table that record_table uses in the other direction.
  const Record<NdcCode> kNdc{"struct NdcCode",
                             {
                                 req("labeler", &NdcCode::labeler, read_string),
                                 req("product", &NdcCode::product, read_string),
                                 req("package", &NdcCode::package, read_string),
                                 req("segments", &NdcCode::segments, toml::enum_of(kNdcSegments)),
                                 req("normalised_11", &NdcCode::normalised_11, read_string),
                             }};

  const Record<Unii> kUnii{"struct Unii", {req("code", &Unii::code, read_string)}};
  const Record<RxCui> kRxCui{"struct RxCui", {req("id", &RxCui::id, read_u32)}};
  const Record<SplSetId> kSplSetId{"struct SplSetId", {req("uuid", &SplSetId::uuid, read_string)}};

  const Record<FdaApplication> kFdaApplication{
      "struct FdaApplication",
      {
          req("application_type", &FdaApplication::application_type, toml::enum_of(kFdaTypes)),
          req("number", &FdaApplication::number, read_string),
      }};

  const Record<AtcCode> kAtc{"struct AtcCode", {req("code", &AtcCode::code, read_string)}};
};

const Records2& records2() {
  static const Records2 r;
  return r;
}

toml::Read<PharmaIdent> read_pharma_at(std::size_t idx, const Value& v) {
  // Pharma records have no optional fields, so both positional rules agree.
  const auto& r = records2();
  // Ten records in the order of pharma_variant_names(); idx 6, for example, is rx_cui and reads
  // with kRxCui.
  return read_variant_record<PharmaIdent>(idx, v, Positional::AllFields, r.kNct, r.kIsrctn, r.kEudract, r.kEuCt,
                                          r.kNdc, r.kUnii, r.kRxCui, r.kSplSetId, r.kFdaApplication, r.kAtc);
}

// ---- edu ---------------------------------------------------------------------

// Built on first use rather than at start-up: most runs of the program
// never read these files.
struct Records3 {
  const Record<OpenStaxRef> kOpenStax{"struct OpenStaxRef",
                                      {
                                          req("book_slug", &OpenStaxRef::book_slug, read_string),
                                          req("page_slug", &OpenStaxRef::page_slug, read_string),
                                      }};

  const Record<LibreTextsRef> kLibreTexts{"struct LibreTextsRef",
                                          {
                                              req("library", &LibreTextsRef::library, read_string),
                                              req("page_id", &LibreTextsRef::page_id, read_string),
                                          }};

  const Record<HandleRef> kHandle{"struct HandleRef",
                                  {
                                      req("prefix", &HandleRef::prefix, read_string),
                                      req("suffix", &HandleRef::suffix, read_string),
                                  }};

  const Record<ArkRef> kArk{"struct ArkRef",
                            {
                                req("naan", &ArkRef::naan, read_string),
                                req("name", &ArkRef::name, read_string),
                            }};

  const Record<IsbnSection> kIsbnSection{"struct IsbnSection",
                                         {
                                             req("isbn13", &IsbnSection::isbn13, read_string),
                                             req("section", &IsbnSection::section, read_string),
                                         }};

  // Not a variant of the edu family but the record nested inside CourseLocalRef;
  // read_course_integrity is what reads with it.
  const Record<CourseIntegrity> kCourseIntegrity{"struct CourseIntegrity",
                                                 {req("blake3", &CourseIntegrity::blake3, read_string)}};
};

const Records3& records3() {
  static const Records3 r;
  return r;
}

// Has the shape of a field reader, so it can be handed to opt() like read_string. As it goes
// through read_ident_record, integrity may be a table or a one-element array, and a date-time
// there is reported as a missing blake3.
toml::Read<CourseIntegrity> read_course_integrity(const Value& v) {
  return read_ident_record(v, records3().kCourseIntegrity, Positional::UpToRequired);
}

// Built on first use rather than at start-up: most runs of the program
// never read these files.
struct Records4 {
  // Kept apart from Records3 because it names read_course_integrity, which itself needs records3()
  // to be declared first. integrity has to stay last: only trailing optional fields can be left
  // out of an array, so four strings make a complete record without a hash.
  const Record<CourseLocalRef> kCourseLocal{"struct CourseLocalRef",
                                            {
                                                req("institution", &CourseLocalRef::institution, read_string),
                                                req("course", &CourseLocalRef::course, read_string),
                                                req("term", &CourseLocalRef::term, read_string),
                                                req("component", &CourseLocalRef::component, read_string),
                                                opt("integrity", &CourseLocalRef::integrity, read_course_integrity),
                                            }};
};

const Records4& records4() {
  static const Records4 r;
  return r;
}

toml::Read<EduIdent> read_edu_at(std::size_t idx, const Value& v) {
  const auto& r = records3();
  // The arguments are evaluated before a variant is chosen, so the first edu read builds the
  // course_local record as well, whichever variant it is for. The order is that of
  // edu_variant_names().
  return read_variant_record<EduIdent>(idx, v, Positional::UpToRequired, r.kOpenStax, r.kLibreTexts, r.kHandle,
                                       r.kArk, r.kIsbnSection, records4().kCourseLocal);
}

// ---- the nesting ---------------------------------------------------------------

// Every family and every variant carries a value, so a bare name is refused
// as a unit variant where a newtype variant is due.
std::vector<toml::Variant> newtype_variants(std::span<const std::string_view> names) {
  std::vector<toml::Variant> out;
  out.reserve(names.size());
  // One variant for each name, in the same order, so the index in a tag can be used on the list of
  // names too.
  for (auto n : names) out.push_back(toml::Variant{n, toml::Shape::Newtype});
  return out;
}

template <class Family, class ReadAt>
toml::Read<Family> read_family_by_key(std::string_view key, const Value& v,
                                      std::span<const std::string_view> names, ReadAt read_at) {
  // For callers that already hold the variant's key and its value separately. The lookup knows
  // only the name, so its message is given the position of the value.
  auto idx = toml::variant_index(key, names);
  if (!idx) return tl::unexpected(toml::error_at(std::move(idx.error()), v.span));
  auto r = read_at(*idx, v);
  // Tells the error which variant it arose under. The unknown-name error above is returned without
  // this step, as its message already deals with the key itself.
  if (!r) return tl::unexpected(std::move(r.error()).in_key(std::string(key)));
  return r;
}

// The family's value: a one-key table naming the variant.
template <class Family, class ReadAt>
toml::Read<Family> read_family_value(const Value& v, std::span<const std::string_view> names, ReadAt read_at) {
  auto variants = newtype_variants(names);
  auto tag = toml::read_tag(v, variants);
  // No variant has been settled at this point, so there is no key to add to the error.
  if (!tag) return tl::unexpected(std::move(tag.error()));
  // The payload is the value under the variant's key, and the index picks the record that reads
  // it: { celex = {...} } among the legal names gives index 2 and the inner table.
  auto r = read_at(tag->index, *tag->payload);
  if (!r) return tl::unexpected(std::move(r.error()).in_key(std::string(names[tag->index])));
  return r;
}

// ---- writing -------------------------------------------------------------------

toml::Table record_table(const BluebookCitation& r) {
  // Each record_table overload sets its keys in the order of the matching Record above. The keys
  // are repeated as literals, so a renamed field has to change in both places or written files no
  // longer read back.
  toml::Table t;
  t.set("case_name", r.case_name).set("volume", r.volume).set("reporter", r.reporter);
  t.set("first_page", r.first_page).set("year", r.year);
  return t;
}

toml::Table record_table(const EcliCitation& r) {
  toml::Table t;
  t.set("country", r.country).set("court", r.court).set("year", r.year).set("ordinal", r.ordinal);
  return t;
}

toml::Table record_table(const CelexCode& r) {
  toml::Table t;
  t.set("sector", r.sector).set("year", r.year).set("document_type", r.document_type);
  t.set("natural_number", r.natural_number);
  return t;
}

toml::Table record_table(const FederalRegisterCite& r) {
  toml::Table t;
  t.set("volume", r.volume).set("page", r.page).set_opt("year", r.year);
  return t;
}

toml::Table record_table(const USCodeCite& r) {
  toml::Table t;
  t.set("title", r.title).set("section", r.section);
  return t;
}

toml::Table record_table(const HudocCitation& r) {
  toml::Table t;
  t.set("application_number", r.application_number);
  // TOML has no null, so an absent respondent leaves its key out. The call stands between the
  // other two to keep the keys in field order.
  serialize_entry_optional_string(t, "respondent", r.respondent);
  t.set_opt("year", r.year);
  return t;
}

toml::Table record_table(const NctNumber& r) { return toml::Table().set("digits", r.digits); }
toml::Table record_table(const IsrctnNumber& r) { return toml::Table().set("digits", r.digits); }

toml::Table record_table(const EudractNumber& r) {
  toml::Table t;
  t.set("year", r.year).set("sequence", r.sequence).set("check", r.check);
  return t;
}

toml::Table record_table(const EuCtNumber& r) {
  toml::Table t;
  t.set("year", r.year).set("sequence", r.sequence).set("group_three", r.group_three);
  t.set("group_four", r.group_four);
  return t;
}

toml::Table record_table(const NdcCode& r) {
  toml::Table t;
  t.set("labeler", r.labeler).set("product", r.product).set("package", r.package);
  // The enumerator's value is the row number: FiveFourOne is 2 and picks the third row. at()
  // throws for a value outside the table.
  t.set("segments", kNdcSegments.at(static_cast<std::size_t>(r.segments)).first);
  t.set("normalised_11", r.normalised_11);
  return t;
}

toml::Table record_table(const Unii& r) { return toml::Table().set("code", r.code); }
toml::Table record_table(const RxCui& r) { return toml::Table().set("id", r.id); }
toml::Table record_table(const SplSetId& r) { return toml::Table().set("uuid", r.uuid); }

toml::Table record_table(const FdaApplication& r) {
  toml::Table t;
  // Writes "Nda", "Anda" or "Bla", the names kFdaTypes accepts on reading; the upper-case codes
  // from fda_application_code would not match them.
  t.set("application_type", kFdaTypes.at(static_cast<std::size_t>(r.application_type)).first);
  t.set("number", r.number);
  return t;
}

toml::Table record_table(const AtcCode& r) { return toml::Table().set("code", r.code); }

toml::Table record_table(const OpenStaxRef& r) {
  return toml::Table().set("book_slug", r.book_slug).set("page_slug", r.page_slug);
}
toml::Table record_table(const LibreTextsRef& r) {
  return toml::Table().set("library", r.library).set("page_id", r.page_id);
}
toml::Table record_table(const HandleRef& r) { return toml::Table().set("prefix", r.prefix).set("suffix", r.suffix); }
toml::Table record_table(const ArkRef& r) { return toml::Table().set("naan", r.naan).set("name", r.name); }
toml::Table record_table(const IsbnSection& r) {
  return toml::Table().set("isbn13", r.isbn13).set("section", r.section);
}

toml::Table record_table(const CourseLocalRef& r) {
  toml::Table t;
  t.set("institution", r.institution).set("course", r.course).set("term", r.term).set("component", r.component);
  // The hash goes into a table of its own, which read_course_integrity reads back. Without one the
  // key is left out, which the optional field allows.
  if (r.integrity) t.set("integrity", toml::Table().set("blake3", r.integrity->blake3));
  return t;
}

template <class Family>
toml::Table variant_table(const Family& id) {
  toml::Table t;
  // Two overload choices meet here: variant_name goes by the family and gives the key,
  // record_table goes by the record held and gives the value. An RxCui with id 7 becomes a table
  // whose one key rx_cui holds { id = 7 }. A new alternative without a record_table overload does
  // not build.
  std::visit([&](const auto& rec) { t.set(std::string(variant_name(id)), record_table(rec)); }, id);
  return t;
}

}  // namespace

// Takes the variant's key and value already split, with no family level around them.
// read_record_ident is the way in for the full nesting.
toml::Read<LegalIdent> read_legal_ident(std::string_view variant_key, const Value& v) {
  return read_family_by_key<LegalIdent>(variant_key, v, legal_variant_names(), read_legal_at);
}

toml::Read<PharmaIdent> read_pharma_ident(std::string_view variant_key, const Value& v) {
  return read_family_by_key<PharmaIdent>(variant_key, v, pharma_variant_names(), read_pharma_at);
}

toml::Read<EduIdent> read_edu_ident(std::string_view variant_key, const Value& v) {
  return read_family_by_key<EduIdent>(variant_key, v, edu_variant_names(), read_edu_at);
}

// Peels off one table per level. For legal, then celex, the first tag gives index 0 and the inner
// table, read_family_value finds celex at index 2 in that, and read_legal_at reads the fields.
toml::Read<RecordIdent> read_record_ident(const Value& v) {
  auto families = newtype_variants(family_names());
  auto tag = toml::read_tag(v, families);
  if (!tag) return tl::unexpected(std::move(tag.error()));
  const Value& family = *tag->payload;
  // The three families are different types, so each branch is lifted to RecordIdent. That gives
  // the lambda one return type and leaves a single place below to add the family's key.
  auto out = [&]() -> toml::Read<RecordIdent> {
    switch (tag->index) {
      // The case numbers are positions in family_names(). Since default stands for edu, a family
      // added to that list needs a case of its own, or its value would be read as an edu
      // identifier.
      case 0: return as_family<RecordIdent>(read_family_value<LegalIdent>(family, legal_variant_names(), read_legal_at));
      case 1: return as_family<RecordIdent>(read_family_value<PharmaIdent>(family, pharma_variant_names(), read_pharma_at));
      default: return as_family<RecordIdent>(read_family_value<EduIdent>(family, edu_variant_names(), read_edu_at));
    }
  }();
  // Keys are added from the inside out: a bad year in a celex record has already been given celex
  // by read_family_value and now gets legal. The index is in range because the tag was matched
  // against this same list.
  if (!out) return tl::unexpected(std::move(out.error()).in_key(std::string(family_names()[tag->index])));
  return out;
}

// These three return the variant level alone, a table with one key, for callers that place the
// family themselves.
toml::Table write_legal_ident(const LegalIdent& id) { return variant_table(id); }
toml::Table write_pharma_ident(const PharmaIdent& id) { return variant_table(id); }
toml::Table write_edu_ident(const EduIdent& id) { return variant_table(id); }

toml::Table write_record_ident_toml(const RecordIdent& id) {
  toml::Table t;
  // Puts the family's name around the variant table, which gives the nesting that
  // read_record_ident takes apart.
  std::visit([&](const auto& family) { t.set(std::string(family_name(id)), variant_table(family)); }, id);
  return t;
}

// Presence decides, not content: an empty string that is present is still written, and an absent
// one leaves the table untouched. The key is taken by value so that it can be moved into the
// table.
void serialize_entry_optional_string(toml::Table& table, std::string key, const std::optional<std::string>& text) {
  if (text) table.set(std::move(key), *text);
}

}  // namespace tamrow::cite
