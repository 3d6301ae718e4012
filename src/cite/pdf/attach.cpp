/*
 * Links a PDF to a library entry: its bytes are copied to the entry's place in the library, the
 * record is filled in and the content is compared with the metadata. store_entry_pdf writes the
 * file but changes the Entry only in memory, so its caller has to save the record, as
 * attach_pdf_to_entry does in its last step.
 */
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/time.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/pdf.hpp"

namespace tamrow::cite {

CiteResult<std::string> store_entry_pdf(const std::filesystem::path& library, Entry& entry, std::string_view bytes,
                                        AcquiredFrom from) {
  auto dest = entry_pdf_path(library, entry.key);
  if (!dest) return tl::unexpected(std::move(dest.error()));
  if (auto r = fs::create_private_dirs(dest->parent_path()); !r) return tl::unexpected(CiteError::io(r.error()));
  fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  if (auto r = fs::write_file_atomic(*dest, bytes, opts); !r) return tl::unexpected(CiteError::io(r.error()));
  std::string digest = hash::sha256_hex(bytes);
  // The record changes only once the file is written, so a failed write leaves the entry as it
  // was.
  entry.pdf.present = true;
  entry.pdf.path = *dest;
  entry.pdf.sha256 = digest;
  entry.pdf.size_bytes = bytes.size();
  entry.pdf.acquired_from = from;
  return digest;
}

CiteStatus attach_pdf_to_entry(const std::filesystem::path& library, std::string_view key,
                               const std::filesystem::path& source, bool force) {
  if (!entry_exists(library, key)) return cite_fail(cite_error::EntryNotFound{std::string(key)});
  auto entry = load_entry(library, key);
  if (!entry) return tl::unexpected(std::move(entry.error()));
  if (entry->pdf.present && !force) return cite_fail(cite_error::PdfAlreadyLinked{std::string(key)});

  // Read once: the same bytes are hashed, copied and checked.
  auto bytes = fs::read_regular_file(source, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  if (!bytes) return tl::unexpected(CiteError::io(bytes.error()));
  auto digest = store_entry_pdf(library, *entry, *bytes, AcquiredFrom::manual_upload);
  if (!digest) return tl::unexpected(std::move(digest.error()));
  const auto now = time::utc_now();
  // A poor match does not stop the attachment; it only marks the entry's audit status, which is
  // saved with the rest below.
  check_pdf_identity(*entry, *bytes);

  entry->updated_at = now;
  AuditEvent ev;
  ev.at = now;
  ev.by = MetadataSource::manual;
  ev.schema_version = entry->schema_version;
  ev.fields_changed = {"pdf.present", "pdf.sha256"};
  ev.audit_hash = "link:" + *digest;
  entry->audits.push_back(std::move(ev));
  return write_entry(library, *entry);
}

}  // namespace tamrow::cite
