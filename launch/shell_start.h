#pragma once
// What a POSIX shell run as the command processor reads at its start instead of the sysop's
// own start files: the DOS PROMPT as its PS1, and EXIT in any letter case as a way back.

#include <string>
#include <string_view>

namespace vestry {

/// The start file's text for a DOS prompt: PS1 shows literal text, "$_" a line end, "$p" the
/// shell's current directory, "$g" ">", "$l" "<", "$b" "|", "$q" "=", "$$" "$", "$e" the escape
/// character, "$h" a backspace, "$n" the drive "C"; other "$" codes show nothing, as DOS
/// shows nothing for them. Functions for every letter case of "exit" but the lower one (the
/// shell's own) end the shell with their argument. Literal text reaches the prompt through
/// variables, which the shell never expands again, so no text of the prompt can run anything.
std::string ShellStartText(std::string_view prompt);

/// The prompt DOS shows when PROMPT is not set.
constexpr std::string_view kDefaultPrompt = "$p$g";

}  // namespace vestry
