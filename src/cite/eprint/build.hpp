#pragma once
// The local e-print cache as the library sees it, and the LaTeX build that
// turns an unpacked bundle into a PDF: the sources are copied into a fresh
// temporary directory and `latexmk` runs over a ladder of engines until one
// produces a PDF.
//
// The sources are a stranger's: latexmk reads no rc file (a bundle's
// latexmkrc is Perl), TeX gets no shell escape and may open files for
// reading or writing only below its working directory, and every attempt
// has a time limit after which its whole process group is killed.

#include "base/time.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "public-apis/eprint/fetcher.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::eprint {

using Path = std::filesystem::path;
using public_apis::eprint::FetchedBundle;

// `<data root>/eprint`; nothing is created. Io "cannot determine tamrow
// root: {}" when the data root cannot be resolved.
CiteResult<Path> eprint_cache_dir();

// The raw payload of a bundle given the payload itself, the bundle
// directory or its unpacked/ directory.
std::optional<Path> resolve_bundle_body_path(const Path& path);

enum class LatexEngine { Pdflatex, Xelatex, Lualatex };
std::string_view engine_name(LatexEngine e);  // "pdflatex", "xelatex", "lualatex"
std::string_view engine_flag(LatexEngine e);  // "-pdf", "-xelatex", "-lualatex"
std::optional<LatexEngine> engine_from_name(std::string_view name);
const std::vector<LatexEngine>& default_engine_ladder();

struct LatexBuildOptions {
  std::vector<LatexEngine> engines = default_engine_ladder();
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};  // per attempt
  bool shell_escape = false;
  bool keep_build = false;
};

// The temporary build directory, removed (recursively, errors ignored)
// when the owner lets go of it, unless released.
class BuildDir {
 public:
  BuildDir() = default;
  explicit BuildDir(Path p) : path_(std::move(p)) {}
  BuildDir(BuildDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  BuildDir& operator=(BuildDir&& o) noexcept;
  BuildDir(const BuildDir&) = delete;
  BuildDir& operator=(const BuildDir&) = delete;
  ~BuildDir();
  const Path& path() const { return path_; }
  // Keeps the directory on disk; the handle no longer removes it.
  void release() { path_.clear(); }

 private:
  Path path_;
};

struct LatexBuildOutput {
  Path pdf;
  std::optional<BuildDir> build_dir;  // none when kept
  LatexEngine engine = LatexEngine::Pdflatex;
};

struct LatexBuildError {
  enum class Kind { NoMainTex, AllEnginesFailed, Io };
  Kind kind = Kind::Io;
  std::string log_tail;  // AllEnginesFailed
  LatexEngine last_engine = LatexEngine::Pdflatex;
  std::string io;  // Io
  std::string message() const;
};

// Builds `main_tex` (relative to `source_root`, without "..") in a fresh
// "tamrow-arxiv-build-XXXXXX" directory under the system temporary
// directory, one copy of the sources per attempt.
Result<LatexBuildOutput, LatexBuildError> build_eprint_pdf_with_latexmk(const Path& source_root, const Path& main_tex,
                                                                        const LatexBuildOptions& options);

// The last four lines joined by " \u23ce "; "" for "".
std::string join_last_lines(std::string_view text);

// ---- audit events ----------------------------------------------------------

CiteStatus append_entry_audit_event(const Path& library, std::string_view key, AuditEvent event,
                                    const time::Clock& clock = time::system_clock());
// "eprint_fetched:v{v}:{hash16}:{root}"; an identical event already on the
// entry (the same bundle recorded before) is not added again.
CiteStatus record_arxiv_pin_audit_event(const Path& library, std::string_view key, const FetchedBundle& bundle,
                                        const time::Clock& clock = time::system_clock());
// "pdf_built:v{v}:engine={engine}:src={hash16}".
CiteStatus record_arxiv_build_audit_event(const Path& library, std::string_view key, const FetchedBundle& bundle,
                                          std::string_view engine, const time::Clock& clock = time::system_clock());

}  // namespace tamrow::cite::eprint
