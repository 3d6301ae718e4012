#pragma once
// Summary notes and the escaping of text values bound for a .bib file.
//
// A summary note is a Markdown file per entry: a front matter that says who
// and what the entry is and when it was last verified, rewritten from the
// entry on every render, and a body that is the user's own paraphrase of
// what the entry backs, never touched once written.

#include "cite/error.hpp"
#include "cite/library/entry.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tamrow::cite {

// Writes the note at `note`: the front matter built from `entry`, then the
// body the note already has (the template body for a new note). The note is
// replaced through a temporary sibling, never rewritten in place, so a crash
// or a full disk cannot cost the user their paraphrase; a note reached
// through a symbolic link is replaced where the link points. Io when the note
// exists but cannot be read as UTF-8, or cannot be written; nothing is
// written after a read failure.
CiteStatus render_entry_summary(const Entry& entry, const std::filesystem::path& note);

// A YAML double-quoted scalar that reads back as `s`: backslashes and double
// quotes are escaped, and so are line breaks and other control characters.
std::string yaml_quote(std::string_view s);

// A registry's text made safe inside a braced .bib value: HTML character
// entities decoded, the LaTeX specials # % & _ escaped unless already
// escaped or inside mathematics (`$\ell_{p}$` stays as it is), and any
// brace without a partner written as \textbraceleft{} or \textbraceright{}
// so the value's braces stay balanced.
std::string escape_html_text(std::string_view s);

}  // namespace tamrow::cite
