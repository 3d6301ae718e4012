// Locators in entry files: a one-key table naming the variant, whose table
// holds exactly the variant's fields. Unlike the other locator_records, a locator's
// field table refuses keys it does not know, so a misspelt field is reported
// instead of silently dropping the place the entry cites.

#include "base/toml_read.hpp"
#include "cite/library/entry_toml.hpp"

namespace tamrow::cite {

namespace {

using toml::opt;
using toml::read_f32;
using toml::read_string;
using toml::read_u32;
using toml::Record;
using toml::req;
using toml::Value;

// Built on first use rather than at start-up: most runs of the program
// never read these files.
struct LocatorRecords {
  // The closing `true` makes the record refuse unknown keys; the records for the rest of the entry
  // do not pass it. All three keys are required, so a span without an `end` is an error and not a
  // span ending at 0.
  const Record<PageSpan> kPageSpan{"struct variant Locator::PageSpan",
                                   {
                                       req("page", &PageSpan::page, read_u32),
                                       req("start", &PageSpan::start, read_f32),
                                       req("end", &PageSpan::end, read_f32),
                                   },
                                   true};

  const Record<Section> kSection{"struct variant Locator::Section", {req("path", &Section::path, read_string)}, true};

  const Record<ChapterSection> kChapterSection{"struct variant Locator::ChapterSection",
                                               {
                                                   req("chapter", &ChapterSection::chapter, read_string),
                                                   req("section", &ChapterSection::section, read_string),
                                               },
                                               true};

  // Has the same single `id` field as kArm, but stays a record of its own because it fills a
  // different type and carries its own variant name.
  const Record<OutcomeMeasure> kOutcomeMeasure{
      "struct variant Locator::OutcomeMeasure", {req("id", &OutcomeMeasure::id, read_string)}, true};

  const Record<Arm> kArm{"struct variant Locator::Arm", {req("id", &Arm::id, read_string)}, true};

  const Record<LabelSection> kLabelSection{
      "struct variant Locator::LabelSection", {req("loinc", &LabelSection::loinc, read_string)}, true};

  // Strictness matters most here, since `to_s` may be missing. If unknown keys were let through, a
  // misspelt `to_s` would read as a segment with no stated end.
  const Record<LectureSegment> kLectureSegment{"struct variant Locator::LectureSegment",
                                               {
                                                   req("session", &LectureSegment::session, read_string),
                                                   req("from_s", &LectureSegment::from_s, read_u32),
                                                   opt("to_s", &LectureSegment::to_s, read_u32),
                                               },
                                               true};
};

// Builds the tables on the first call and hands out the same ones afterwards.
const LocatorRecords& locator_records() {
  static const LocatorRecords r;
  return r;
}

// Lifts the result for one alternative into a result for the whole variant, so that every branch
// of read_variant has the same return type. An error passes through untouched.
template <class T>
toml::Read<Locator> as_locator(toml::Read<T> r) {
  if (!r) return tl::unexpected(std::move(r.error()));
  return Locator(std::move(*r));
}

// `idx` is a position in locator_variant_names(), so the cases must follow that list:
// "chapter_section" is third, has index 2 and is read with kChapterSection. Index 6 lands in the
// default, and so would a newly appended variant until it is given a case of its own.
toml::Read<Locator> read_variant(std::size_t idx, const Value& v) {
  switch (idx) {
    case 0: return as_locator(toml::read_record(v, locator_records().kPageSpan));
    case 1: return as_locator(toml::read_record(v, locator_records().kSection));
    case 2: return as_locator(toml::read_record(v, locator_records().kChapterSection));
    case 3: return as_locator(toml::read_record(v, locator_records().kOutcomeMeasure));
    case 4: return as_locator(toml::read_record(v, locator_records().kArm));
    case 5: return as_locator(toml::read_record(v, locator_records().kLabelSection));
    default: return as_locator(toml::read_record(v, locator_records().kLectureSegment));
  }
}

// start and end are held in single precision; the file keeps the widened value.
double widened(float f) { return static_cast<double>(f); }

// The fields_of overloads mirror the records above, key for key. Since those records refuse
// unknown keys, a key renamed only here would produce files that can no longer be read.
toml::Table fields_of(const PageSpan& l) {
  return toml::Table().set("page", l.page).set("start", widened(l.start)).set("end", widened(l.end));
}
toml::Table fields_of(const Section& l) { return toml::Table().set("path", l.path); }
toml::Table fields_of(const ChapterSection& l) {
  return toml::Table().set("chapter", l.chapter).set("section", l.section);
}
toml::Table fields_of(const OutcomeMeasure& l) { return toml::Table().set("id", l.id); }
toml::Table fields_of(const Arm& l) { return toml::Table().set("id", l.id); }
toml::Table fields_of(const LabelSection& l) { return toml::Table().set("loinc", l.loinc); }
// An absent `to_s` leaves the key out, which the opt line in kLectureSegment reads back as absent.
// Writing 0 instead would state an end.
toml::Table fields_of(const LectureSegment& l) {
  toml::Table t;
  t.set("session", l.session).set("from_s", l.from_s).set_opt("to_s", l.to_s);
  return t;
}

}  // namespace

toml::Read<Locator> read_locator(const Value& v) {
  std::vector<toml::Variant> variants;
  // Each variant is declared as holding a table of fields. The order of the names is kept, so the
  // index that read_tag reports can go straight to read_variant.
  for (auto n : locator_variant_names()) variants.push_back(toml::Variant{n, toml::Shape::Struct});
  auto tag = toml::read_tag(v, variants);
  if (!tag) return tl::unexpected(std::move(tag.error()));
  auto r = read_variant(tag->index, *tag->payload);
  // read_variant sees only the inner table, so the variant's key is added to the error here. A bad
  // `page`, for instance, is then located under `page_span` and not directly under the locator.
  if (!r) return tl::unexpected(std::move(r.error()).in_key(std::string(locator_variant_names()[tag->index])));
  return r;
}

// std::visit runs the lambda once, for the alternative held, which gives the single key that
// read_locator expects. The overload of fields_of is chosen at compile time, so a new alternative
// without one does not compile. The name written must also be among locator_variant_names(), or
// the file will not read back.
toml::Table write_locator(const Locator& loc) {
  toml::Table t;
  std::visit([&](const auto& l) { t.set(std::string(locator_file_name(loc)), fields_of(l)); }, loc);
  return t;
}

}  // namespace tamrow::cite
