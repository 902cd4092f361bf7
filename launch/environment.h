#pragma once
// The environment copy: the variables a child gets, which the kit may change before running it
// (the DOS shell's PROMPT). It does not exist until the first PutEnv; until then lookups go to
// the process environment and a child gets the program's own environment. Made on demand from
// the process environment, all variables in their order; an entry may be empty (a variable
// that was removed). Entries keep their whole text: a host environment holds values longer
// than a ShortStr, and a child must get them whole.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/short_str.h"

namespace vestry {

/// Sets, replaces or removes a variable of the copy (made first if it does not exist). The
/// text is name "=" value; the name is upper-cased. Nothing after "=" removes the variable;
/// a text without "=" changes nothing.
void PutEnv(const ShortStr& text);

/// The value of a variable, empty when it does not exist (cut at 255 characters). Names match
/// without regard to letter case in the copy; without it the process environment is asked for
/// the name upper-cased (at most 31 characters).
ShortStr GetEnvVar(std::string_view name);
/// The same, uncut: PATH on a host may be longer than 255 characters.
std::string GetEnvText(std::string_view name);

/// The copy's non-empty entries, in order, when the copy exists.
std::optional<std::vector<std::string>> EnvironmentCopy();

/// Module start: no copy.
void ResetEnvironmentCopy();

}  // namespace vestry
