/*
 * Compiles unpacked LaTeX sources into a PDF and records fetches and builds on library entries. A
 * build makes one private temporary directory, gives each engine its own numbered copy of the
 * sources there, and stops at the first latexmk run that exits successfully with a non-empty PDF.
 * A BuildDir handle owns the directory, so early returns remove it, while success hands it to the
 * caller or lets go of it. The audit functions load an entry, append and write it back without
 * taking a lock, so the caller must keep other writers out.
 */
#include "cite/eprint/build.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tamrow::cite::eprint {

namespace fsys = std::filesystem;

namespace {

CiteError other_io(std::string message) { return CiteError{cite_error::Io{0, std::move(message)}}; }

// Fills neither `log_tail` nor `last_engine`, so it suits NoMainTex and Io; the AllEnginesFailed
// error is put together by the build loop itself.
tl::unexpected<LatexBuildError> build_fail(LatexBuildError::Kind kind, std::string io = {}) {
  LatexBuildError e;
  e.kind = kind;
  e.io = std::move(io);
  return tl::unexpected(std::move(e));
}

// Lines without their "\n" or "\r\n"; a final line break starts no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b"; a '\r'
  // at the very end with no '\n' after it stays in the line.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string log_tail(const Path& log) {
  auto text = fs::read_file(log);
  if (!text) return "(no log produced)";
  const auto lines = split_lines(*text);
  // At most the last 40 lines: a log of 100 lines starts at index 60, a shorter one at 0.
  const std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Directories and regular files only; links and special files stay behind.
Status copy_sources(const Path& from, const Path& to) {
  // Stops at the first failure and leaves a partial copy behind; the build then returns an Io
  // error and its BuildDir removes the remains.
  if (auto d = fs::create_private_dirs(to); !d) return d;
  auto entries = fs::walk(from, fs::WalkOptions{.follow_symlinks = false});
  if (!entries) return tl::unexpected(std::move(entries.error()));
  for (const auto& e : *entries) {
    const Path target = to / e.relative;
    if (e.type == fs::EntryType::Directory && !e.is_symlink) {
      if (auto d = fs::create_private_dirs(target); !d) return d;
    } else if (e.type == fs::EntryType::File && !e.is_symlink) {
      // Creating the parent here too means a file can be copied even if the walk lists it before
      // its directory.
      if (auto d = fs::create_private_dirs(target.parent_path()); !d) return d;
      std::error_code ec;
      fsys::copy_file(e.path, target, fsys::copy_options::overwrite_existing, ec);
      if (ec) return fail(fmt::format("copy {}: {}", fs::display(e.path), ec.message()));
    }
  }
  return {};
}

Res<Path> make_build_dir() {
  std::error_code ec;
  Path tmp = fsys::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  tmp = fsys::absolute(tmp, ec);
  // mkdtemp replaces the six X characters in place, so `templ` must be writable and holds the real
  // name only after the call. The directory is created readable by its owner alone.
  std::string templ = (tmp / "tamrow-arxiv-build-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return fail_errno(errno, "create build directory");
  return Path(templ);
}

// Compares whole path components, not text: "a..b/x.tex" passes, "a/../x.tex" does not.
bool is_plain_relative(const Path& p) {
  if (p.empty() || p.is_absolute()) return false;
  for (const auto& c : p)
    if (c == "..") return false;
  return true;
}

std::string hash16(const FetchedBundle& b) { return b.tarball_hash.substr(0, 16); }

}  // namespace

CiteResult<Path> eprint_cache_dir() {
  auto root = paths::resolve_data_root();
  if (!root) return tl::unexpected(other_io(fmt::format("cannot determine tamrow root: {}", root.error().message())));
  return *root / "eprint";
}

std::optional<Path> resolve_bundle_body_path(const Path& path) {
  std::error_code ec;
  // The candidates go from the path itself to its own body.bin and then its parent's, which is how
  // an unpacked/ directory leads to the payload beside it. A file system error counts as "not
  // there".
  if (fsys::is_regular_file(path, ec)) return path;
  if (fsys::is_regular_file(path / "body.bin", ec)) return path / "body.bin";
  if (path.has_parent_path() && fsys::is_regular_file(path.parent_path() / "body.bin", ec))
    return path.parent_path() / "body.bin";
  return std::nullopt;
}

std::string_view engine_name(LatexEngine e) {
  switch (e) {
    case LatexEngine::Pdflatex: return "pdflatex";
    case LatexEngine::Xelatex: return "xelatex";
    case LatexEngine::Lualatex: return "lualatex";
  }
  return "pdflatex";
}

std::string_view engine_flag(LatexEngine e) {
  switch (e) {
    case LatexEngine::Pdflatex: return "-pdf";
    case LatexEngine::Xelatex: return "-xelatex";
    case LatexEngine::Lualatex: return "-lualatex";
  }
  return "-pdf";
}

std::optional<LatexEngine> engine_from_name(std::string_view name) {
  // Searches the default ladder with an exact, case-sensitive comparison, so an engine left out of
  // the ladder could not be found by name.
  for (auto e : default_engine_ladder())
    if (engine_name(e) == name) return e;
  return std::nullopt;
}

const std::vector<LatexEngine>& default_engine_ladder() {
  // Built once on first use, so the returned reference stays valid and the default of
  // LatexBuildOptions can rely on it.
  static const std::vector<LatexEngine> ladder = {LatexEngine::Pdflatex, LatexEngine::Xelatex, LatexEngine::Lualatex};
  return ladder;
}

BuildDir& BuildDir::operator=(BuildDir&& o) noexcept {
  if (this != &o) {
    // `old` takes over the current directory and deletes it at the end of this block. Without it,
    // assigning over a live handle would leave that directory on disk.
    BuildDir old(std::move(*this));
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

BuildDir::~BuildDir() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fsys::remove_all(path_, ec);
}

std::string LatexBuildError::message() const {
  switch (kind) {
    case Kind::NoMainTex: return "no main .tex";
    case Kind::AllEnginesFailed:
      // `log_tail` is the member here, not the function above; its up to 40 lines shrink to the
      // last four.
      return fmt::format("all engines failed (last {}); {}", engine_name(last_engine), join_last_lines(log_tail));
    case Kind::Io: return fmt::format("io: {}", io);
  }
  return "build failed";
}

Result<LatexBuildOutput, LatexBuildError> build_eprint_pdf_with_latexmk(const Path& source_root, const Path& main_tex,
                                                                        const LatexBuildOptions& options) {
  using K = LatexBuildError::Kind;
  // The main file must name a file inside the sources.
  if (!is_plain_relative(main_tex) || !main_tex.has_filename()) return build_fail(K::NoMainTex);
  const std::string stem = main_tex.stem().string();
  const std::string file = main_tex.filename().string();
  if (!text::is_valid_utf8(stem) || !text::is_valid_utf8(file)) return build_fail(K::NoMainTex);

  auto made = make_build_dir();
  if (!made) return build_fail(K::Io, made.error().message());
  // From here on, a return that neither releases nor moves `dir` deletes all attempts.
  BuildDir dir(*made);

  LatexBuildError last;
  last.kind = K::AllEnginesFailed;
  // Survives only when `options.engines` is empty; otherwise each failed attempt overwrites it.
  last.log_tail = "no engines were attempted";
  for (std::size_t i = 0; i < options.engines.size(); ++i) {
    const LatexEngine engine = options.engines[i];
    const Path attempt = dir.path() / fmt::format("build-{}", i);
    // A fresh copy keeps auxiliary files of a failed engine away from the next one. A copy error
    // ends the whole build, since another engine would not help.
    if (auto c = copy_sources(source_root, attempt); !c) return build_fail(K::Io, c.error().message());
    // latexmk runs beside the main file and gets only its name: "paper/main.tex" runs in
    // build-0/paper with "main.tex".
    const Path work = (attempt / main_tex).parent_path();

    proc::RunOptions run;
    // -norc: a bundle's latexmkrc is a Perl program and must not run.
    run.argv = {"latexmk",
                "-norc",
                std::string(engine_flag(engine)),
                "-interaction=nonstopmode",
                "-halt-on-error",
                "-file-line-error",
                options.shell_escape ? "-shell-escape" : "-no-shell-escape",
                file};
    // Paranoid file access: no dot files, nothing above the working
    // directory, no absolute paths outside TeX's own tree.
    run.env_set = {{"openin_any", "p"}, {"openout_any", "p"}};
    run.cwd = work;
    run.stdin_mode = proc::Input::Null;
    run.stdout_mode = proc::Output::Null;
    run.stderr_mode = proc::Output::Null;
    run.timeout = options.timeout;
    run.own_process_group = true;
    // A run that could not start is not reported apart: it counts as a failed attempt, and its log
    // tail is then "(no log produced)".
    auto ran = proc::run(run);

    const Path pdf = work / (stem + ".pdf");
    std::error_code ec;
    // `ec` is tested last because file_size returns the largest possible value on error, which
    // would pass the "> 0" test.
    const bool made_pdf = fsys::is_regular_file(pdf, ec) && fsys::file_size(pdf, ec) > 0 && !ec;
    if (ran && ran->success() && made_pdf) {
      LatexBuildOutput out;
      out.pdf = pdf;
      out.engine = engine;
      if (options.keep_build) dir.release();
      else out.build_dir.emplace(std::move(dir));
      return out;
    }
    last.last_engine = engine;
    last.log_tail = log_tail(work / (stem + ".log"));
  }
  return tl::unexpected(std::move(last));
}

std::string join_last_lines(std::string_view text) {
  const auto lines = split_lines(text);
  // Five lines "a" to "e" start at index 1 and give "b" to "e".
  const std::size_t from = lines.size() > 4 ? lines.size() - 4 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " \xe2\x8f\x8e ";
    out += lines[i];
  }
  return out;
}

CiteStatus append_entry_audit_event(const Path& library, std::string_view key, AuditEvent event,
                                    const time::Clock& clock) {
  auto entry = load_entry(library, key);
  if (!entry) return tl::unexpected(std::move(entry.error()));
  // The entry is read afresh, so a copy the caller loaded earlier lacks this event, and writing
  // that copy back would lose it.
  entry->audits.push_back(std::move(event));
  entry->updated_at = clock.now();
  return write_entry(library, *entry);
}

CiteStatus record_arxiv_pin_audit_event(const Path& library, std::string_view key, const FetchedBundle& bundle,
                                        const time::Clock& clock) {
  AuditEvent e;
  e.at = clock.now();
  e.by = MetadataSource::arxiv;
  e.schema_version = 1;
  e.fields_matched = {"arxiv_id", "arxiv_version"};
  // The root is part of the text, so the same tarball cached under another directory counts as a
  // new event.
  e.fields_changed = {fmt::format("eprint_fetched:v{}:{}:{}", bundle.version, hash16(bundle), bundle.root.string())};
  e.audit_hash = bundle.tarball_hash;
  // Every later run over the same cached bundle would otherwise add the
  // same record again, and the entry would grow without bound.
  auto entry = load_entry(library, key);
  if (!entry) return tl::unexpected(std::move(entry.error()));
  // `at` is left out of the comparison because it differs on every run.
  for (const auto& old : entry->audits)
    if (old.by == e.by && old.fields_changed == e.fields_changed && old.audit_hash == e.audit_hash) return {};
  return append_entry_audit_event(library, key, std::move(e), clock);
}

CiteStatus record_arxiv_build_audit_event(const Path& library, std::string_view key, const FetchedBundle& bundle,
                                          std::string_view engine, const time::Clock& clock) {
  AuditEvent e;
  e.at = clock.now();
  e.by = MetadataSource::arxiv;
  e.schema_version = 1;
  e.fields_matched = {"arxiv_id"};
  e.fields_changed = {fmt::format("pdf_built:v{}:engine={}:src={}", bundle.version, engine, hash16(bundle))};
  // The prefix keeps a build's hash distinct from the pin event's, which is the bare tarball hash.
  // No duplicate check is made here, so each recorded build adds an event.
  e.audit_hash = fmt::format("arxiv-build:{}", bundle.tarball_hash);
  return append_entry_audit_event(library, key, std::move(e), clock);
}

}  // namespace tamrow::cite::eprint
