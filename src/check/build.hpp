#pragma once
// The LaTeX passes of `tamrow build`: xelatex, biber, xelatex twice, run in
// the manuscript's LaTeX directory with the user's terminal as their
// standard streams.

#include "base/result.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace tamrow::check {

// `<project>/latex`, the directory the passes run in.
std::filesystem::path latex_build_dir(const std::filesystem::path& project_root);

// Runs the passes in order; `step` hears each one's name ("xelatex pass 1",
// "biber", "xelatex pass 2", "xelatex pass 3") before it starts. A failing
// xelatex stops the build ("xelatex exited exit status: 1", or "spawn
// xelatex: <cause>"); biber is best effort.
Status run_latex_passes(const std::filesystem::path& latex_dir,
                        const std::function<void(std::string_view)>& step);

}  // namespace tamrow::check
