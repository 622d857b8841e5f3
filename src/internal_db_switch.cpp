/*
 * Splits the text around the first match, without allocating.
 */
#include "internal_db_switch.hpp"

namespace eidb {

Pieces enable_internal_db(std::string_view text) noexcept {
  const std::size_t at = text.find(DisabledText);
  if (at == std::string_view::npos) {
    return {text, {}, {}};
  }
  // A match ends within the text, so neither substr can throw.
  return {text.substr(0, at), EnabledText, text.substr(at + DisabledText.size())};
}

}  // namespace eidb
