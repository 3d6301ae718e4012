#pragma once
// A stand-in for Lean's `lake` in tests of the formal CI. It refuses any
// call other than `lake env lean --run <script> <module> <decl>...` with the
// extractor script present in a private (0700) directory, run in the Lean
// root the test expects; then it prints a progress line and, per requested
// declaration, the facts line stored in FAKE_LAKE_FACTS/<decl>.json (an
// unresolved line for a declaration without one).
//
// Settings (environment): FAKE_LAKE_FACTS (directory of facts lines),
// FAKE_LAKE_LOG (each call's arguments appended, one call a line),
// FAKE_LAKE_ROOT (the directory it must run in), FAKE_LAKE_MODULE (the
// module it must be asked for), FAKE_LAKE_STDERR (fail at once with this
// text), FAKE_LAKE_EXIT (print the lines, then exit with this status).
#include "compose/formal/facts.hpp"
#include "support/fake_exe.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace tamrow::testing {

inline const char kFakeLakeScript[] = R"SH(#!/bin/sh
[ -n "$FAKE_LAKE_LOG" ] && printf '%s\n' "$*" >> "$FAKE_LAKE_LOG"
bad() { printf 'fake lake: %s\n' "$1" >&2; exit 97; }
[ "$1 $2 $3" = "env lean --run" ] || bad "not run as env lean --run: $*"
[ -f "$4" ] || bad "no script at $4"
[ "$(stat -c %a "$(dirname "$4")")" = 700 ] || bad "script directory is not private"
head -n 2 "$4" | grep -q '^Tamrow formal-CI extractor\.$' || bad "not the extractor script"
if [ -n "$FAKE_LAKE_ROOT" ]; then
  [ "$(pwd -P)" = "$(cd "$FAKE_LAKE_ROOT" && pwd -P)" ] || bad "run in $(pwd -P)"
fi
if [ -n "$FAKE_LAKE_MODULE" ]; then [ "$5" = "$FAKE_LAKE_MODULE" ] || bad "module $5"; fi
if [ -n "$FAKE_LAKE_STDERR" ]; then printf '%s\n' "$FAKE_LAKE_STDERR" >&2; exit 1; fi
echo "info: building $5"
echo "Build completed successfully."
shift 5
for d in "$@"; do
  if [ -f "$FAKE_LAKE_FACTS/$d.json" ]; then
    cat "$FAKE_LAKE_FACTS/$d.json"
  else
    printf '{"decl":"%s","resolved":false,"type_pp":"","type_hash":"","axioms":[],"uses_sorry":false,"local_deps":[],"prose":"","legend":[],"glosser_version":"1","spec_present":false,"spec_pp":"","spec_prose":"","spec_iff_ok":false,"spec_rhs_matches":false,"spec_axioms":[]}\n' "$d"
  fi
done
if [ -n "$FAKE_LAKE_EXIT" ]; then echo "lean: crashed after the output" >&2; exit "$FAKE_LAKE_EXIT"; fi
exit 0
)SH";

// Stores the line the fake prints for `facts.decl`.
inline void add_fake_facts(const std::filesystem::path& facts_dir, const compose::formal::FormalFacts& facts) {
  std::filesystem::create_directories(facts_dir);
  std::ofstream(facts_dir / (facts.decl + ".json")) << compose::formal::write_formal_facts(facts) << "\n";
}

// Resolved, sorry-free facts resting on `propext` only, with `deps` as local
// dependencies.
inline compose::formal::FormalFacts sound_facts(const std::string& decl, const std::string& type_pp,
                                                std::vector<std::string> deps = {}) {
  compose::formal::FormalFacts f;
  f.decl = decl;
  f.resolved = true;
  f.type_pp = type_pp;
  f.axioms = {"propext"};
  f.local_deps = std::move(deps);
  f.prose = type_pp;
  f.glosser_version = "1";
  return f;
}

}  // namespace tamrow::testing
