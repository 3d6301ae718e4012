/*
 * Renders a record identifier as JSON by streaming it into a writer, one nesting level per
 * function. write_record_ident_json opens the outer object, writes the family name and visits the
 * family; write_family does the same for the variant, then visits the record, whose members
 * overload writes the innermost keys. Nothing is gathered first, so the order of calls is the
 * order of the output and each begin_object needs its end_object on the same path. Family and
 * variant names come from the shared name tables, while field keys are literals here and have to
 * follow the structs by hand.
 */
#include "cite/library/record_ident_json.hpp"

namespace tamrow::cite {

namespace {

// The key goes out before the value is tested, so an absent year still shows up, as "year":null.
void ident_opt_u32(json::Writer& w, std::string_view key, const std::optional<std::uint32_t>& v) {
  w.key(key);
  if (v) w.unsigned_integer(*v);
  else w.null();
}

void ident_opt_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

std::string_view name_of(NdcSegments s) {
  switch (s) {
    case NdcSegments::FourFourTwo: return "FourFourTwo";
    case NdcSegments::FiveThreeTwo: return "FiveThreeTwo";
    case NdcSegments::FiveFourOne: return "FiveFourOne";
  }
  return "FourFourTwo";
}

// The mixed-case names used in entry files, not the upper-case codes of fda_application_code: Anda
// gives "Anda" here and "ANDA" there.
std::string_view name_of(FdaApplicationType t) {
  switch (t) {
    case FdaApplicationType::Nda: return "Nda";
    case FdaApplicationType::Anda: return "Anda";
    case FdaApplicationType::Bla: return "Bla";
  }
  return "Nda";
}

// The members overloads write bare key and value pairs into an object that is already open;
// write_family owns the braces around them.
void members(json::Writer& w, const BluebookCitation& r) {
  w.key("case_name").string(r.case_name).key("volume").unsigned_integer(r.volume);
  w.key("reporter").string(r.reporter).key("first_page").unsigned_integer(r.first_page);
  w.key("year").unsigned_integer(r.year);
}
void members(json::Writer& w, const EcliCitation& r) {
  w.key("country").string(r.country).key("court").string(r.court);
  w.key("year").unsigned_integer(r.year).key("ordinal").string(r.ordinal);
}
void members(json::Writer& w, const CelexCode& r) {
  w.key("sector").string(r.sector).key("year").unsigned_integer(r.year);
  w.key("document_type").string(r.document_type).key("natural_number").string(r.natural_number);
}
void members(json::Writer& w, const FederalRegisterCite& r) {
  w.key("volume").unsigned_integer(r.volume).key("page").unsigned_integer(r.page);
  ident_opt_u32(w, "year", r.year);
}
void members(json::Writer& w, const USCodeCite& r) {
  w.key("title").unsigned_integer(r.title).key("section").string(r.section);
}
void members(json::Writer& w, const HudocCitation& r) {
  w.key("application_number").string(r.application_number);
  ident_opt_text(w, "respondent", r.respondent);
  ident_opt_u32(w, "year", r.year);
}
void members(json::Writer& w, const NctNumber& r) { w.key("digits").string(r.digits); }
void members(json::Writer& w, const IsrctnNumber& r) { w.key("digits").string(r.digits); }
void members(json::Writer& w, const EudractNumber& r) {
  w.key("year").unsigned_integer(r.year).key("sequence").string(r.sequence).key("check").string(r.check);
}
void members(json::Writer& w, const EuCtNumber& r) {
  w.key("year").unsigned_integer(r.year).key("sequence").string(r.sequence);
  w.key("group_three").string(r.group_three).key("group_four").string(r.group_four);
}
void members(json::Writer& w, const NdcCode& r) {
  w.key("labeler").string(r.labeler).key("product").string(r.product).key("package").string(r.package);
  w.key("segments").string(name_of(r.segments)).key("normalised_11").string(r.normalised_11);
}
void members(json::Writer& w, const Unii& r) { w.key("code").string(r.code); }
// Written as a number, without quotes, unlike the identifiers above that are kept as strings.
void members(json::Writer& w, const RxCui& r) { w.key("id").unsigned_integer(r.id); }
void members(json::Writer& w, const SplSetId& r) { w.key("uuid").string(r.uuid); }
void members(json::Writer& w, const FdaApplication& r) {
  w.key("application_type").string(name_of(r.application_type)).key("number").string(r.number);
}
void members(json::Writer& w, const AtcCode& r) { w.key("code").string(r.code); }
void members(json::Writer& w, const OpenStaxRef& r) {
  w.key("book_slug").string(r.book_slug).key("page_slug").string(r.page_slug);
}
void members(json::Writer& w, const LibreTextsRef& r) {
  w.key("library").string(r.library).key("page_id").string(r.page_id);
}
void members(json::Writer& w, const HandleRef& r) { w.key("prefix").string(r.prefix).key("suffix").string(r.suffix); }
void members(json::Writer& w, const ArkRef& r) { w.key("naan").string(r.naan).key("name").string(r.name); }
void members(json::Writer& w, const IsbnSection& r) {
  w.key("isbn13").string(r.isbn13).key("section").string(r.section);
}
void members(json::Writer& w, const CourseLocalRef& r) {
  w.key("institution").string(r.institution).key("course").string(r.course);
  w.key("term").string(r.term).key("component").string(r.component);
  // The key sits under the condition together with its object, so a missing hash leaves no
  // dangling key and the nesting stays balanced either way.
  if (r.integrity) w.key("integrity").begin_object().key("blake3").string(r.integrity->blake3).end_object();
}

template <class Family>
void write_family(json::Writer& w, const Family& f) {
  w.begin_object().key(variant_name(f)).begin_object();
  // The overload is picked at compile time from the record's type, so a new alternative without a
  // members overload does not build.
  std::visit([&](const auto& rec) { members(w, rec); }, f);
  w.end_object().end_object();
}

}  // namespace

// An RxCui with id 7 comes out as {"pharma":{"rx_cui":{"id":7}}}: the outer braces and "pharma"
// are written here, the two inner objects by write_family.
void write_record_ident_json(json::Writer& w, const RecordIdent& id) {
  w.begin_object().key(family_name(id));
  std::visit([&](const auto& family) { write_family(w, family); }, id);
  w.end_object();
}

std::string record_ident_json(const RecordIdent& id) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  write_record_ident_json(w, id);
  return out;
}

}  // namespace tamrow::cite
