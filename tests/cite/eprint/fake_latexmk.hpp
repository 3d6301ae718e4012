#pragma once
// A stand-in for latexmk: it logs its arguments and the TeX file-access
// variables, runs a bundle's latexmkrc only when not told -norc (as the
// real one would), and per engine flag succeeds, fails, hangs or leaves an
// empty PDF as the test's FAKE_TEX_* variables say.

#include "support/fake_exe.hpp"

namespace tamrow::cite::eprint::testing {

inline const char* kFakeLatexmk = R"SH(#!/bin/sh
log="$FAKE_TEX_LOG"
echo "args: $*" >> "$log"
echo "env: openin_any=$openin_any openout_any=$openout_any" >> "$log"
echo "cwd: $(pwd)" >> "$log"
norc=no
engine=
for a in "$@"; do
  case "$a" in
    -norc) norc=yes ;;
    -pdf|-xelatex|-lualatex) [ -z "$engine" ] && engine="$a" ;;
  esac
  file="$a"
done
stem="${file%.tex}"
if [ "$norc" = no ] && [ -f latexmkrc ]; then sh ./latexmkrc; fi
case " $FAKE_TEX_HANG " in *" $engine "*) exec sleep 60 ;; esac
case " $FAKE_TEX_EMPTY " in *" $engine "*) : > "$stem.pdf"; exit 0 ;; esac
case " $FAKE_TEX_OK " in
  *" $engine "*) printf '%%PDF-1.4 built by %s\n%%%%EOF\n' "$engine" > "$stem.pdf"; exit 0 ;;
esac
i=1
while [ $i -le 45 ]; do echo "$engine log line $i" >> "$stem.log"; i=$((i+1)); done
exit 1
)SH";

}  // namespace tamrow::cite::eprint::testing
