#pragma once
// E-print bodies built in memory: gzip-compressed tar archives with any
// entry a hostile store might send, a single gzip-compressed file, a PDF.

#include <cstdint>
#include <string>
#include <vector>

namespace tamrow::testing {

struct TarMember {
  enum class Type { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  std::string data;  // File: the content
  Type type = Type::File;
  std::string link;  // Symlink, Hardlink: the target
};

// An uncompressed ustar (pax where needed) archive.
std::string tar_of(const std::vector<TarMember>& members);
std::string gzip_of(const std::string& data);
inline std::string tar_gz_of(const std::vector<TarMember>& members) { return gzip_of(tar_of(members)); }

// A minimal LaTeX document that the main .tex detection accepts.
std::string tex_document(const std::string& body = "Hello.");
// A small, well-formed PDF.
std::string tiny_pdf_body();

}  // namespace tamrow::testing
