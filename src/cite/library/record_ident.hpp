#pragma once
// Record identifiers: how a non-scholarly source (a court decision, a legal
// act, a clinical trial, a drug, an educational resource) is named in its own
// domain's scheme. One family, one variant, one record; every value is kept
// exactly as the file holds it, no scheme's form rules are checked.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tamrow::cite {

// ---- legal -------------------------------------------------------------------

struct BluebookCitation {
  std::string case_name;
  std::uint32_t volume = 0;
  std::string reporter;
  std::uint32_t first_page = 0;
  std::uint32_t year = 0;
  friend bool operator==(const BluebookCitation&, const BluebookCitation&) = default;
};

struct EcliCitation {
  std::string country;
  std::string court;
  std::uint32_t year = 0;
  std::string ordinal;
  friend bool operator==(const EcliCitation&, const EcliCitation&) = default;
};

struct CelexCode {
  std::string sector;  // exactly one character, as UTF-8
  std::uint32_t year = 0;
  std::string document_type;
  std::string natural_number;
  friend bool operator==(const CelexCode&, const CelexCode&) = default;
};

struct FederalRegisterCite {
  std::uint32_t volume = 0;
  std::uint32_t page = 0;
  std::optional<std::uint32_t> year;
  friend bool operator==(const FederalRegisterCite&, const FederalRegisterCite&) = default;
};

struct USCodeCite {
  std::uint32_t title = 0;
  std::string section;
  friend bool operator==(const USCodeCite&, const USCodeCite&) = default;
};

struct HudocCitation {
  std::string application_number;
  std::optional<std::string> respondent;
  std::optional<std::uint32_t> year;
  friend bool operator==(const HudocCitation&, const HudocCitation&) = default;
};

// Alternatives in declaration order: bluebook, ecli, celex, federal_register,
// u_s_code, hudoc.
using LegalIdent =
    std::variant<BluebookCitation, EcliCitation, CelexCode, FederalRegisterCite, USCodeCite, HudocCitation>;

// ---- pharma ------------------------------------------------------------------

enum class NdcSegments { FourFourTwo, FiveThreeTwo, FiveFourOne };
enum class FdaApplicationType { Nda, Anda, Bla };

struct NctNumber {
  std::string digits;
  friend bool operator==(const NctNumber&, const NctNumber&) = default;
};

struct IsrctnNumber {
  std::string digits;
  friend bool operator==(const IsrctnNumber&, const IsrctnNumber&) = default;
};

struct EudractNumber {
  std::uint32_t year = 0;
  std::string sequence;
  std::string check;
  friend bool operator==(const EudractNumber&, const EudractNumber&) = default;
};

struct EuCtNumber {
  std::uint32_t year = 0;
  std::string sequence;
  std::string group_three;
  std::string group_four;
  friend bool operator==(const EuCtNumber&, const EuCtNumber&) = default;
};

struct NdcCode {
  std::string labeler;
  std::string product;
  std::string package;
  NdcSegments segments = NdcSegments::FourFourTwo;
  std::string normalised_11;
  friend bool operator==(const NdcCode&, const NdcCode&) = default;
};

struct Unii {
  std::string code;
  friend bool operator==(const Unii&, const Unii&) = default;
};

struct RxCui {
  std::uint32_t id = 0;
  friend bool operator==(const RxCui&, const RxCui&) = default;
};

struct SplSetId {
  std::string uuid;
  friend bool operator==(const SplSetId&, const SplSetId&) = default;
};

struct FdaApplication {
  FdaApplicationType application_type = FdaApplicationType::Nda;
  std::string number;
  friend bool operator==(const FdaApplication&, const FdaApplication&) = default;
};

struct AtcCode {
  std::string code;
  friend bool operator==(const AtcCode&, const AtcCode&) = default;
};

// Alternatives in declaration order: nct, isrctn, eudract, eu_ct, ndc, unii,
// rx_cui, spl_set_id, fda_application, atc.
using PharmaIdent = std::variant<NctNumber, IsrctnNumber, EudractNumber, EuCtNumber, NdcCode, Unii, RxCui,
                                 SplSetId, FdaApplication, AtcCode>;

// The upper-case code shown to people ("NDA", "ANDA", "BLA"); files hold the name.
std::string_view fda_application_code(FdaApplicationType t);

// ---- edu ---------------------------------------------------------------------

struct OpenStaxRef {
  std::string book_slug;
  std::string page_slug;
  friend bool operator==(const OpenStaxRef&, const OpenStaxRef&) = default;
};

struct LibreTextsRef {
  std::string library;
  std::string page_id;
  friend bool operator==(const LibreTextsRef&, const LibreTextsRef&) = default;
};

struct HandleRef {
  std::string prefix;
  std::string suffix;
  friend bool operator==(const HandleRef&, const HandleRef&) = default;
};

struct ArkRef {
  std::string naan;
  std::string name;
  friend bool operator==(const ArkRef&, const ArkRef&) = default;
};

struct IsbnSection {
  std::string isbn13;
  std::string section;
  friend bool operator==(const IsbnSection&, const IsbnSection&) = default;
};

struct CourseIntegrity {
  std::string blake3;
  friend bool operator==(const CourseIntegrity&, const CourseIntegrity&) = default;
};

struct CourseLocalRef {
  std::string institution;
  std::string course;
  std::string term;
  std::string component;
  std::optional<CourseIntegrity> integrity;
  friend bool operator==(const CourseLocalRef&, const CourseLocalRef&) = default;
};

// Alternatives in declaration order: open_stax, libre_texts, handle, ark,
// isbn_section, course_local.
using EduIdent = std::variant<OpenStaxRef, LibreTextsRef, HandleRef, ArkRef, IsbnSection, CourseLocalRef>;

// ---- the union ---------------------------------------------------------------

// Alternatives in declaration order: legal, pharma, edu.
using RecordIdent = std::variant<LegalIdent, PharmaIdent, EduIdent>;

// The names under which families and variants stand in files.
std::string_view family_name(const RecordIdent& id);
std::string_view variant_name(const LegalIdent& id);
std::string_view variant_name(const PharmaIdent& id);
std::string_view variant_name(const EduIdent& id);

}  // namespace tamrow::cite
