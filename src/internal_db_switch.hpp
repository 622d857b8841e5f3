// The text step: turns the internal database on in the companion's
// configuration text. It knows bytes only: no files, no YAML.
#pragma once

#include <array>
#include <string_view>

namespace eidb {

// The section head and its first key, disabled and enabled, as the companion
// writes them. Matched byte for byte: no YAML is parsed.
inline constexpr std::string_view DisabledText = "InternalDB:\n  Enabled: false";
inline constexpr std::string_view EnabledText = "InternalDB:\n  Enabled: true";

// The new text as pieces to be written one after another. They point into the
// text that was read and into EnabledText, so the whole text is never copied.
using Pieces = std::array<std::string_view, 3>;

// Replaces the first occurrence of DisabledText (the one at the lowest
// offset) with EnabledText. Without one, the text comes back whole, unchanged.
Pieces enable_internal_db(std::string_view text) noexcept;

}  // namespace eidb
