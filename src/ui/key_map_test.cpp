/*
 * Tests keystroke parsing, context predicates, keymap lookup and the action registry, mostly
 * through tables of input and expected result. The small action types at the top stand for the
 * cases the registry tells apart: no data, data without a JSON reader, data with one, and two
 * names it must refuse. Checks that later lines dereference use ASSERT, which ends the test before
 * a failed result is read.
 */
#include "ui/key_map.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace velmoran::ui {
namespace {

struct Undo {
  static constexpr std::string_view kName = "test::Undo";
};
struct Redo {
  static constexpr std::string_view kName = "test::Redo";
};
// Has fields but no from_json, which makes it the action that the registry test expects not to be
// buildable from JSON.
struct Move {
  static constexpr std::string_view kName = "test::Move";
  std::uint32_t motion = 0;
  std::int32_t step = 0;
  // The step counts for vertical motion only.
  friend bool operator==(const Move& a, const Move& b) {
    // With motion 0, steps 5 and -1 compare equal; with motion 2, steps 1 and -1 do not.
    return a.motion == b.motion && (a.motion != 2 || a.step == b.step);
  }
};
struct Open {
  static constexpr std::string_view kName = "test::Open";
  std::string target;
  friend bool operator==(const Open&, const Open&) = default;
  // Returns an error for anything but a string, so the registry test can check that a failed build
  // is passed on.
  static Result<Open> from_json(const boost::json::value& v) {
    if (!v.is_string()) return fail("test::Open takes a string");
    return Open{std::string(v.as_string())};
  }
};

struct Unqualified {
  static constexpr std::string_view kName = "Unqualified";
};
// Shares its name with Undo but is a different type, to provoke a name conflict in the registry.
struct Clash {
  static constexpr std::string_view kName = "test::Undo";
};

// Each row gives the text, the expected modifiers and key, and the printed form. The printed form
// can differ from the input: "shift-secondary-z" comes back as "ctrl-shift-z", because "secondary"
// sets control and printing has its own modifier order.
TEST(Keystrokes, ParseAndPrint) {
  struct Case {
    const char* text;
    Modifiers modifiers;
    const char* key;
    const char* printed;
  } cases[] = {
      {"a", {}, "a", "a"},
      {"secondary-shift-z", {.control = true, .shift = true}, "z", "ctrl-shift-z"},
      {"shift-secondary-z", {.control = true, .shift = true}, "z", "ctrl-shift-z"},
      {"ctrl-left", {.control = true}, "left", "ctrl-left"},
      {"shift-ctrl-left", {.control = true, .shift = true}, "left", "ctrl-shift-left"},
      {"secondary--", {.control = true}, "-", "ctrl--"},
      {"-", {}, "-", "-"},
      {"secondary-+", {.control = true}, "+", "ctrl-+"},
      {"secondary-=", {.control = true}, "=", "ctrl-="},
      {"alt-super-fn-f12", {.alt = true, .super = true, .function = true}, "f12", "alt-super-fn-f12"},
      {"[", {}, "[", "["},
      {"enter", {}, "enter", "enter"},
      {"é", {}, "é", "é"},
  };
  for (const auto& c : cases) {
    auto k = Keystroke::parse(c.text);
    ASSERT_TRUE(k) << c.text << ": " << k.error().full();
    EXPECT_EQ(k->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(k->key, c.key) << c.text;
    EXPECT_EQ(k->text(), c.printed) << c.text;
    // Parsing leaves key_char unset, even for keys that are a single character.
    EXPECT_FALSE(k->key_char) << c.text;
  }
  // "ctrl-shift" fails because the last part is read as the key, and "shift" is not one. "ctrl--x"
  // fails on the empty word between its dashes, and "f0" and "f25" lie just outside f1 to f24.
  for (const char* bad : {"", "ctrl-", "hyper-a", "A", "shift-Z", "f0", "f25", "enterr", "ctrl-shift", "ctrl--x"}) {
    EXPECT_FALSE(Keystroke::parse(bad)) << bad;
  }
  // Leading, doubled and trailing blanks must not produce keystrokes of their own.
  auto sequence = parse_keystrokes(" secondary-a  backspace ");
  ASSERT_TRUE(sequence);
  ASSERT_EQ(sequence->size(), 2u);
  EXPECT_EQ((*sequence)[1].key, "backspace");
  EXPECT_FALSE(parse_keystrokes("  "));
}

// Builds a focus path with the root first. Parse results are dereferenced unchecked, so pass only
// valid context text.
std::vector<KeyContext> path(std::initializer_list<const char*> contexts) {
  std::vector<KeyContext> out;
  for (const char* c : contexts) out.push_back(*KeyContext::parse(c));
  return out;
}

// Depths count from 1 at the root. "menu > Input" over "Velmoran menu", "Picker", "Input" gives 3:
// Input holds at the third context, and menu is found further out at the first, with Picker
// between them ignored.
TEST(KeyContexts, PredicatesHoldAtTheirDepth) {
  struct Case {
    const char* predicate;
    std::vector<KeyContext> path;
    std::optional<std::size_t> depth;
  } cases[] = {
      {"Input", path({"Velmoran", "Input"}), 2},
      {"Input", path({"Velmoran"}), std::nullopt},
      {"Velmoran", path({"Velmoran", "Input"}), 1},
      {"Velmoran", path({"Velmoran menu", "Input"}), 1},
      {"menu", path({"Velmoran menu"}), 1},
      // No Input anywhere on the path.
      {"Velmoran && !Input", path({"Velmoran"}), 1},
      {"Velmoran && !Input", path({"Velmoran", "Input"}), std::nullopt},
      {"Velmoran && !Input", path({"Velmoran", "Pane", "Input"}), std::nullopt},
      // An Input inside a menu, however far out.
      {"menu > Input", path({"Velmoran menu", "Input"}), 2},
      {"menu > Input", path({"Velmoran menu", "Picker", "Input"}), 3},
      {"menu > Input", path({"Velmoran", "Input"}), std::nullopt},
      {"menu > Input", path({"Velmoran menu"}), std::nullopt},
      {"Input > menu", path({"Velmoran menu", "Input"}), std::nullopt},
      // One context that is both does not sit inside itself.
      {"menu > Input", path({"menu Input"}), std::nullopt},
      {"Velmoran > menu > Input", path({"Velmoran", "menu", "Input"}), 3},
      {"Velmoran > Input && Editor", path({"Velmoran", "Input Editor"}), 2},
      {"Velmoran > Input && Editor", path({"Velmoran", "Input"}), std::nullopt},
      {"!(Onboarding && menu)", path({"Velmoran menu"}), 1},
      {"!(Onboarding && menu)", path({"Onboarding menu", "Input"}), std::nullopt},
      {"!!Input", path({"Velmoran", "Input"}), 2},
      {"Velmoran", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = KeyBindingContextPredicate::parse(c.predicate);
    ASSERT_TRUE(p) << c.predicate << ": " << p.error().full();
    EXPECT_EQ(p->depth_of(c.path), c.depth) << c.predicate << " over " << c.path.size() << " contexts";
  }

  struct Printed {
    const char* text;
    const char* canonical;
  } printed[] = {
      {"Velmoran&&!Input", "Velmoran && !Input"},
      {"( menu ) > Input", "menu > Input"},
      {"!(a && b)", "!(a && b)"},
      {"a > (b > c)", "a > (b > c)"},
      {"a > b > c", "a > b > c"},
      {"(a > b) && c", "(a > b) && c"},
  };
  // Dereferences the result without a check, so each text in this table must parse.
  for (const auto& p : printed) EXPECT_EQ(KeyBindingContextPredicate::parse(p.text)->text(), p.canonical);

  // There is no "||" or "==" operator, and a dash is not part of a word. "a b" fails because a
  // second word needs an operator before it.
  for (const char* bad : {"", "&&", "a &&", "a >", "!", "(a", "a)", "a b", "a || b", "a == b", "a-b"}) {
    EXPECT_FALSE(KeyBindingContextPredicate::parse(bad)) << bad;
  }
  EXPECT_EQ(KeyContext::parse("Velmoran  menu")->text(), "Velmoran menu");
  EXPECT_FALSE(KeyContext::parse("Velmoran && menu"));
}

// The order of the push_back calls is the registration order that breaks ties, so moving a line in
// the group can change the expected results.
TEST(Keymaps, TheDeepestMatchComesFirstThenTheLatest) {
  Keymap keymap;
  auto bind = [](const char* keys, Action action, std::optional<std::string_view> context) {
    auto b = KeyBinding::load(keys, std::move(action), context);
    EXPECT_TRUE(b) << keys;
    return std::move(*b);
  };
  std::vector<KeyBinding> group;
  group.push_back(bind("enter", Undo{}, "Input"));
  group.push_back(bind("enter", Redo{}, "Velmoran"));
  group.push_back(bind("up", Move{2, -1}, "Input"));
  group.push_back(bind("up", Redo{}, "menu > Input"));
  group.push_back(bind("shift-up", Move{2, -1}, "Input"));
  group.push_back(bind("enter", Open{"anywhere"}, std::nullopt));
  keymap.add_bindings(std::move(group));

  auto names = [&](const char* keys, std::vector<KeyContext> contexts) {
    std::vector<std::string> out;
    for (const KeyBinding* b : keymap.bindings_for_input(*Keystroke::parse(keys), contexts)) out.emplace_back(b->action().name());
    return out;
  };
  using V = std::vector<std::string>;
  // Undo matches at depth 2 and Redo at depth 1. Open has no context and counts as depth 0, so it
  // comes last although it was registered last.
  EXPECT_EQ(names("enter", path({"Velmoran", "Input"})), (V{"test::Undo", "test::Redo", "test::Open"}));
  EXPECT_EQ(names("enter", path({"Velmoran"})), (V{"test::Redo", "test::Open"}));
  // Equal depth: the later registration wins.
  EXPECT_EQ(names("up", path({"Velmoran menu", "Input"})), (V{"test::Redo", "test::Move"}));
  EXPECT_EQ(names("up", path({"Velmoran", "Input"})), (V{"test::Move"}));
  // Modifiers take part in the match: the Redo binding on plain "up" holds on this path but must
  // not appear.
  EXPECT_EQ(names("shift-up", path({"Velmoran menu", "Input"})), (V{"test::Move"}));
  EXPECT_EQ(names("down", path({"Velmoran", "Input"})), V{});

  // Either half of a binding can make loading fail, first the predicate and then the keystroke.
  EXPECT_FALSE(KeyBinding::load("enter", Undo{}, "Input &&"));
  EXPECT_FALSE(KeyBinding::load("hyper-enter", Undo{}, "Input"));
}

TEST(Actions, EqualityAndTheRegistry) {
  EXPECT_EQ(Action(Undo{}), Action(Undo{}));
  EXPECT_NE(Action(Undo{}), Action(Redo{}));
  EXPECT_EQ(Action(Move{0, 5}), Action(Move{0, -1}));
  EXPECT_NE(Action(Move{2, 1}), Action(Move{2, -1}));
  // as gives a pointer to the stored action when the type fits, and null for another type.
  EXPECT_EQ(Action(Move{1}).as<Move>()->motion, 1u);
  EXPECT_EQ(Action(Move{1}).as<Undo>(), nullptr);

  ActionRegistry registry;
  ASSERT_TRUE(registry.add<Undo>());
  ASSERT_TRUE(registry.add<Undo>());  // again: nothing changes
  ASSERT_TRUE(registry.add<Move>());
  ASSERT_TRUE(registry.add<Open>());
  // Names come in order of registration, and adding Undo twice lists it once.
  EXPECT_EQ(registry.names(), (std::vector<std::string_view>{"test::Undo", "test::Move", "test::Open"}));

  // A unit action is built from any value, ignoring it.
  for (const char* text : {"null", "{\"x\":1}", "[1,2]"}) {
    auto built = registry.build("test::Undo", boost::json::parse(text));
    ASSERT_TRUE(built) << text;
    EXPECT_EQ(*built, Action(Undo{}));
  }
  auto move = registry.build("test::Move", boost::json::parse("{\"motion\":1}"));
  ASSERT_FALSE(move);
  EXPECT_EQ(move.error().message, "test::Move cannot be built from JSON");
  auto open = registry.build("test::Open", boost::json::value("a/b.txt"));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->as<Open>()->target, "a/b.txt");
  EXPECT_FALSE(registry.build("test::Open", boost::json::value(3)));
  EXPECT_EQ(registry.build("test::Nothing", {}).error().message, "no action is named \"test::Nothing\"");
  // Both are refused: one name has no "::" in it, the other is already taken by a different type.
  EXPECT_FALSE(registry.add<Unqualified>());
  EXPECT_FALSE(registry.add<Clash>());
}

}  // namespace
}  // namespace velmoran::ui
