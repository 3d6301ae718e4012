/*
 * Runs a SymPy script with the configured Python interpreter and goes by its exit status alone; a
 * missing artefact or a program that cannot start is an error, not a failed record.
 */
#include "base/text.hpp"
#include "verifier-api/backends.hpp"

namespace tamrow::verifier {

VResult<std::string> SympyVerifier::version() const {
  return probe_version({python_, "-c", std::string(kSympyProbeScript)}, "sympy not importable", settings_);
}

VResult<VerificationRecord> SympyVerifier::verify(const std::filesystem::path& root,
                                                  const VerificationRequest& request) const {
  auto path = locate_artefact(root, request);
  if (!path) return tl::unexpected(std::move(path.error()));
  std::vector<std::string> argv{python_, path->string()};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  auto ran = run_tool(std::move(argv), settings_);
  if (!ran) return tl::unexpected(std::move(ran.error()));
  const auto status = ran->exited_zero ? VerificationStatus::Verified : VerificationStatus::Failed;
  // Only trailing white space is dropped and stderr is left out. It is a copy because ran->out is
  // moved away in the next statement.
  const std::string hashed(text::trim_end(ran->out));
  return finish_record(*this, request, status, hashed, std::move(ran->out), std::move(ran->err), ran->runtime_ms);
}

}  // namespace tamrow::verifier
