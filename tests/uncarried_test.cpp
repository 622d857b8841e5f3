// Which Windows files a rename may replace, by what the original has that a
// new file cannot be given: named streams, extended attributes, an object
// ID, a mandatory label, the compressed, sparse and encrypted states. Each
// sends the edit in place, where the volume keeps such a thing; what cannot
// be told counts as there. Wine stores none of these, so only this table
// shows the rule; the facts come from the calls in windows/metadata.cpp.
#include <gtest/gtest.h>

#include "windows/uncarried.hpp"

namespace {

using eidb::windows::Uncarried;

struct Row {
  const char* name;
  void (*arrange)(Uncarried&);
  bool can_carry;
};

const Row Rows[] = {
    {"nothing of the kind", [](Uncarried&) {}, true},
    {"archive and read-only attributes only", [](Uncarried& f) { f.attributes = 0x20 | 0x1; }, true},
    {"compressed", [](Uncarried& f) { f.attributes = 0x800; }, false},
    {"sparse", [](Uncarried& f) { f.attributes = 0x200; }, false},
    {"encrypted", [](Uncarried& f) { f.attributes = 0x4000 | 0x20; }, false},
    {"an integrity stream (ReFS)", [](Uncarried& f) { f.attributes = 0x8000; }, false},
    {"a named stream", [](Uncarried& f) { f.named_streams = {true, true, true}; }, false},
    {"streams that cannot be listed", [](Uncarried& f) { f.named_streams = {true, false, false}; }, false},
    {"no streams where the volume keeps them", [](Uncarried& f) { f.named_streams = {true, false, true}; }, true},
    {"a volume without streams (FAT)", [](Uncarried& f) { f.named_streams = {false, false, false}; }, true},
    {"extended attributes", [](Uncarried& f) { f.extended_attributes = {true, true, true}; }, false},
    {"extended attributes that cannot be told", [](Uncarried& f) { f.extended_attributes = {true, false, false}; },
     false},
    {"an object ID", [](Uncarried& f) { f.object_id = {true, true, true}; }, false},
    {"a mandatory label", [](Uncarried& f) { f.label = {true, true, true}; }, false},
    {"a label that cannot be read", [](Uncarried& f) { f.label = {true, false, false}; }, false},
};

TEST(WindowsMetadata, WhatACopyCannotCarrySendsTheEditInPlace) {
  for (const Row& row : Rows) {
    Uncarried facts;
    row.arrange(facts);
    EXPECT_EQ(eidb::windows::copy_can_carry(facts), row.can_carry) << row.name;
  }
}

}  // namespace
