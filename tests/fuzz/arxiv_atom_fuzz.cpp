// The arXiv Atom feed parser over any bytes, and the steps that turn its
// entries into metadata. A feed cut short is an error or reads as the first
// entries of the whole feed, never as other entries; a failure always says
// why.

#include "cite/audit/arxiv_atom.hpp"
#include "fuzz_check.hpp"

using namespace tamrow::cite::audit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view feed = fuzz_text(data, size);
  const auto parsed = parse_arxiv_atom_feed(feed);
  if (!parsed) FUZZ_CHECK(!parsed.error().message().empty());
  const std::vector<ArxivEntry> none;
  const auto& entries = parsed ? *parsed : none;
  for (const auto& e : entries) {
    (void)arxiv_id_from_atom_id(e.arxiv_id);
    (void)metadata_from_arxiv_entry(e, e.arxiv_id);
  }
  (void)arxiv_id_from_atom_id(feed);

  const auto cut = parse_arxiv_atom_feed(feed.substr(0, size / 2));
  if (!cut) {
    FUZZ_CHECK(!cut.error().message().empty());
  } else if (parsed) {
    FUZZ_CHECK(cut->size() <= entries.size());
    for (std::size_t i = 0; i < cut->size(); ++i) FUZZ_CHECK((*cut)[i] == entries[i]);
  }
  return 0;
}
