#pragma once
// Styled words in human output (bold, dim, coloured), switched by the usual
// environment conventions: CLICOLOR_FORCE set to anything but "0" forces
// styling; otherwise NO_COLOR set to any value (even empty) turns it off;
// otherwise words are styled when standard output is a terminal and
// CLICOLOR is not "0".

#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cli::support {

enum class Paint { Bold, Dim, Red, Green, Yellow, Cyan, BoldRed, BoldGreen, BoldYellow, BoldCyan };

// The rule above applied to given values (nullopt: the variable is unset).
bool styling_rule(const std::optional<std::string>& clicolor_force, const std::optional<std::string>& no_color,
                  const std::optional<std::string>& clicolor, bool stdout_is_tty);

// The rule for this process, read once from the environment and stdout.
bool styling_enabled();

// `word` wrapped in the paint's escape sequence and a reset when `styled`,
// else the word unchanged.
std::string paint(std::string_view word, Paint p, bool styled);

}  // namespace tamrow::cli::support
