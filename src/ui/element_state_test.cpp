#include "ui/element_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoran::ui {
namespace {

std::string joined(const GlobalElementId& id) {
  std::string out;
  for (const auto& e : id.path) out += (out.empty() ? "" : ".") + e.text();
  return out;
}

std::size_t hash_below(const GlobalElementId& id, const ElementId& last) {
  GlobalElementId whole = id;
  whole.path.push_back(last);
  return GlobalElementIdHash{}(whole);
}

// What the path remembers between questions must follow every push and
// pop: a stale prefix would give two elements one state.
TEST(ElementIdPath, TextAndHashesFollowPushesAndPops) {
  ElementIdPath path;
  const ElementId probe("probe", 3);
  auto check = [&](const char* when) {
    EXPECT_EQ(path.text(), joined(path.ids())) << when;
    EXPECT_EQ(path.hash_with(probe), hash_below(path.ids(), probe)) << when;
  };
  check("empty");
  path.push("sidebar");
  path.push(ElementId("card", 7));
  check("two deep");
  path.push("title");
  check("three deep");
  path.pop();
  path.pop();
  check("back to one");
  path.push(ElementId("card", 8));
  path.push(ElementId(std::int64_t{2}));
  check("a new branch, asked once before");
  path.pop();
  path.push("other");
  check("a sibling");
  path.clear();
  path.push("next-frame");
  check("after clear");
}

TEST(ElementStateStore, AStateLivesWhileItsElementIsDrawnEveryFrame) {
  ElementStateStore store;
  const std::vector<ElementId> parents{"list", ElementId("row", 1)};
  const ElementId id("interaction");
  const std::size_t hash = hash_below(GlobalElementId{parents}, id);
  auto take = [&] { return &store.take(parents, id, hash); };

  ElementStateStore::Slot* slot = take();
  slot->value = std::make_shared<int>(5);
  store.finish_frame();
  EXPECT_EQ(take(), slot);
  EXPECT_EQ(*static_cast<int*>(slot->value.get()), 5);
  EXPECT_EQ(take(), slot) << "a second take in one frame";
  store.finish_frame();

  // Carried (a cached view drawn again) it stays without being taken, and
  // where it sits does not move while other states come and go.
  store.carry(*take());
  for (int i = 0; i < 1000; ++i) {
    const ElementId other("other", i);
    store.take(parents, other, hash_below(GlobalElementId{parents}, other));
  }
  store.finish_frame();
  store.carry(*slot);
  store.finish_frame();
  EXPECT_EQ(take(), slot);
  EXPECT_EQ(*static_cast<int*>(slot->value.get()), 5);
  store.finish_frame();

  // A frame without it drops it.
  store.finish_frame();
  EXPECT_EQ(take()->value, nullptr);
}

TEST(ElementStateStore, TheSameIdUnderAnotherParentIsAnotherState) {
  ElementStateStore store;
  const ElementId id("interaction");
  const std::vector<std::vector<ElementId>> parents{
      {"list", ElementId("row", 1)}, {"list", ElementId("row", 2)}, {"list"}, {ElementId("row", 1)}, {}};
  std::vector<ElementStateStore::Slot*> slots;
  for (const auto& p : parents) {
    // Equal hashes, as a collision would give, must still tell them apart.
    slots.push_back(&store.take(p, id, 42));
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    for (std::size_t j = i + 1; j < slots.size(); ++j) EXPECT_NE(slots[i], slots[j]) << i << " and " << j;
  }
}

}  // namespace
}  // namespace velmoran::ui
