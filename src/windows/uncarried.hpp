// What a new file cannot be given through the calls a copy is made with,
// as the original shows it, and whether a rename may then replace it: a
// pure rule, over facts the Windows primitives gather (metadata.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace eidb::windows {

struct Uncarried {
  std::uint32_t attributes = 0;  // FILE_BASIC_INFO's
  // Each: whether the volume keeps such a thing, and if so whether the
  // file has one; `known` false where the question found no answer.
  struct Thing {
    bool kept_here = false;
    bool present = false;
    bool known = true;
  };
  Thing named_streams;        // a stream besides the unnamed one
  Thing extended_attributes;  // FILE_EA_INFORMATION's size above 0
  Thing object_id;            // FSCTL_GET_OBJECT_ID answers
  Thing label;                // a mandatory integrity label of its own
};

// The compressed, sparse, encrypted and integrity-stream states.
inline constexpr std::uint32_t UncarriedStates = 0x800 | 0x200 | 0x4000 | 0x8000;

// Whether a copy could be all the original is. Where anything the volume
// keeps is there, or cannot be told, it could not: the file is rewritten
// in place, which keeps it all.
inline bool copy_can_carry(const Uncarried& facts) noexcept {
  if ((facts.attributes & UncarriedStates) != 0) {
    return false;
  }
  const std::initializer_list<Uncarried::Thing> things = {facts.named_streams, facts.extended_attributes,
                                                          facts.object_id, facts.label};
  return std::none_of(things.begin(), things.end(), [](const Uncarried::Thing& thing) {
    return thing.kept_here && (thing.present || !thing.known);
  });
}

}  // namespace eidb::windows
