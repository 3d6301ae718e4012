#pragma once
// The three verifier backends: a Python script with SymPy (verdict: its exit
// status), an SMT-LIB problem for z3 (verdict: z3's first answer against
// the problem's "; expect:" comment) and Lean (a whole file, or one
// declaration of a Lean project judged by its extracted facts).
#include "verifier-api/verifier.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tamrow::verifier {

// The program the SymPy probe runs with "-c".
inline constexpr std::string_view kSympyProbeScript =
    "import sys, sympy; print(f'SymPy {sympy.__version__} on Python "
    "{sys.version_info.major}.{sys.version_info.minor}.{sys.version_info.micro}')";

class SympyVerifier final : public Verifier {
 public:
  explicit SympyVerifier(std::string python_interpreter, VerifierSettings settings = {})
      : python_(std::move(python_interpreter)), settings_(settings) {}
  std::string_view name() const override { return "sympy"; }
  VResult<std::string> version() const override;
  VResult<VerificationRecord> verify(const std::filesystem::path& root,
                                     const VerificationRequest& request) const override;

 private:
  std::string python_;
  VerifierSettings settings_;
};

class Z3Verifier final : public Verifier {
 public:
  explicit Z3Verifier(std::string z3_program, VerifierSettings settings = {})
      : z3_(std::move(z3_program)), settings_(settings) {}
  std::string_view name() const override { return "z3"; }
  VResult<std::string> version() const override;
  VResult<VerificationRecord> verify(const std::filesystem::path& root,
                                     const VerificationRequest& request) const override;

 private:
  std::string z3_;
  VerifierSettings settings_;
};

// The first "; expect: <text>" comment line of an SMT-LIB problem.
std::optional<std::string> z3_expectation(std::string_view problem);
// z3's answer: the first line of its output that is not blank, trimmed.
std::string z3_answer(std::string_view output);
// "expected=Some(\"unsat\"); got=unsat", or "expected=None; got=..." .
std::string z3_hashed_text(const std::optional<std::string>& expected, std::string_view answer);

class LeanVerifier final : public Verifier {
 public:
  LeanVerifier(std::string lean_program, bool reject_sorry, VerifierSettings settings = {})
      : lean_(std::move(lean_program)), reject_sorry_(reject_sorry), settings_(settings) {}
  std::string_view name() const override { return "lean"; }
  VResult<std::string> version() const override;
  VResult<VerificationRecord> verify(const std::filesystem::path& root,
                                     const VerificationRequest& request) const override;

 private:
  VResult<VerificationRecord> verify_file(const std::filesystem::path& path, const VerificationRequest& request) const;
  VResult<VerificationRecord> verify_declaration(const std::filesystem::path& root, const std::filesystem::path& path,
                                                 const VerificationRequest& request) const;
  std::string lean_;
  bool reject_sorry_ = true;
  VerifierSettings settings_;
};

// Where a declaration of the Lean file at `artefact` is looked up: the
// nearest directory at or above the file holding lakefile.toml (else
// `fallback_root`), and the file's module name relative to it ("Foo.Bar").
struct LeanTarget {
  std::filesystem::path project_root;
  std::string module;
};
LeanTarget lean_target(const std::filesystem::path& artefact, const std::filesystem::path& fallback_root);

}  // namespace tamrow::verifier
