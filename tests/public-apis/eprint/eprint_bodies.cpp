/*
 * Builds test archives in memory with libarchive, so that no fixture files are needed. One writer
 * serves two formats: a pax-restricted tar of the given members, or a raw gzip stream around a
 * single piece of data. A gzipped tar takes both passes, tar first and its bytes then gzipped as
 * raw data. The remaining functions return fixed text bodies.
 */
#include "public-apis/eprint/eprint_bodies.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace tamrow::testing {

namespace {

// Warnings pass: only codes below `ARCHIVE_WARN`, which are failures, throw.
void check(int rc, archive* a) {
  if (rc < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : "archive");
}

std::string write_archive(const std::vector<TarMember>& members, bool raw_gzip) {
  archive* a = archive_write_new();
  if (raw_gzip) {
    check(archive_write_set_format_raw(a), a);
    check(archive_write_add_filter_gzip(a), a);
  } else {
    check(archive_write_set_format_pax_restricted(a), a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  // The memory target cannot grow, so the buffer is sized up front: 64 KiB, plus 4 KiB and the
  // content size per member. One 10-byte file gives 65536 + 10 + 4096 = 69642 bytes.
  std::size_t room = 65536;
  for (const auto& m : members) room += m.data.size() + 4096;
  std::string out(room, '\0');
  size_t used = 0;
  check(archive_write_open_memory(a, out.data(), out.size(), &used), a);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_perm(e, 0644);
    switch (m.type) {
      case TarMember::Type::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case TarMember::Type::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case TarMember::Type::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      // A hard link is a regular entry with a link target; it gets no size and no content.
      case TarMember::Type::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.link.c_str());
        break;
      case TarMember::Type::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, 0x0103);
        break;
      case TarMember::Type::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    check(archive_write_header(a, e), a);
    if (m.type == TarMember::Type::File && !m.data.empty())
      if (archive_write_data(a, m.data.data(), m.data.size()) < 0) check(ARCHIVE_FATAL, a);
    archive_entry_free(e);
  }
  // Closing flushes the trailer and the compressor, so `used` is final only after this call.
  check(archive_write_close(a), a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace

std::string tar_of(const std::vector<TarMember>& members) { return write_archive(members, false); }

std::string gzip_of(const std::string& data) {
  // The raw format takes just one regular-file entry and does not store its name.
  return write_archive({TarMember{"data", data}}, true);
}

std::string tex_document(const std::string& body) {
  return "\\documentclass{article}\n\\begin{document}\n" + body + "\n\\end{document}\n";
}

std::string tiny_pdf_body() {
  return "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
         "trailer<</Root 1 0 R>>\n%%EOF\n";
}

}  // namespace tamrow::testing
