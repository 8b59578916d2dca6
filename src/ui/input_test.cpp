#include "ui/input.h"

#include <gtest/gtest.h>

#include <string>

namespace velmorine::ui {
namespace {

// A compact script: "+T" presses key T, "-T" releases it, "+^" and "-^" a
// modifier, "+@" and "-@" the mouse button, "~m" moves the pointer, "%w"
// turns the wheel, "'x" types the character x, "|" marks where a frame must
// end.
std::vector<InputEvent> parse(const std::string& script, std::vector<size_t>* cuts) {
  std::vector<InputEvent> out;
  for (size_t i = 0; i < script.size();) {
    const char c = script[i];
    if (c == ' ') { ++i; continue; }
    if (c == '|') { cuts->push_back(out.size()); ++i; continue; }
    InputEvent e;
    if (c == '\'') {
      e.kind = InputEvent::Kind::Char;
      e.codepoint = static_cast<unsigned char>(script[i + 1]);
    } else if (c == '~' || c == '%') {
      e.kind = c == '~' ? InputEvent::Kind::Move : InputEvent::Kind::Wheel;
      e.x = static_cast<float>(out.size());
    } else if (script[i + 1] == '@') {
      e.kind = InputEvent::Kind::Button;
      e.press = c == '+';
      e.release = c == '-';
    } else {
      e.key = script[i + 1];
      e.press = c == '+';
      e.release = c == '-';
      e.modifier = script[i + 1] == '^';
    }
    out.push_back(e);
    i += 2;
  }
  cuts->push_back(out.size());
  return out;
}

TEST(InputQueue, FramesKeepTheOrderOfKeysAndCharacters) {
  const char* scripts[] = {
      "'a 'b 'c",                                  // characters alone: one frame
      "+A | 'a -A | +B | 'b -B",                   // typing: a press, then its character
      "'x 'y | +T | -T 'm 'o",                     // text, Tab, more text: Tab alone in between
      "+E | -E",                                   // a tap spans two frames
      "+^ +V | -V -^",                             // a modifier goes with the key it modifies
      "+^ 'x | +T | 'y",                           // a modifier does not end a frame of characters
      "+A | +A | -A",                              // a key repeat is a press too
      "+^ +A | -^ -A",                             // ctrl+a let go in any order is still ctrl+a
      // A click between keys: the pointer moves, the button goes down, then
      // up, and only then come the keys typed after it.
      "'a 'b ~m | +@ | -@ +^ | +A | -A -^ 'c",
      "'x | +T | -T ~m +@ | -@ | 'y",              // nor do characters typed after a release
      "+@ | ~m -@",                                // a drag: the release where the pointer went
      "~m ~m %w %w | ~m",                          // the wheel turns where the pointer was
      "+@ | +@",                                   // two clicks never share a frame
  };
  for (const char* s : scripts) {
    SCOPED_TRACE(s);
    std::vector<size_t> cuts;
    const auto events = parse(s, &cuts);
    InputQueue q;
    for (const auto& e : events) q.Push(e);
    size_t at = 0;
    for (size_t cut : cuts) {
      const auto frame = q.TakeFrame();
      ASSERT_EQ(frame.size(), cut - at);
      for (size_t i = 0; i < frame.size(); ++i) {
        EXPECT_EQ(frame[i].kind, events[at + i].kind);
        EXPECT_EQ(frame[i].key, events[at + i].key);
        EXPECT_EQ(frame[i].codepoint, events[at + i].codepoint);
        EXPECT_EQ(frame[i].x, events[at + i].x);
      }
      at = cut;
    }
    EXPECT_TRUE(q.Empty());
    EXPECT_TRUE(q.TakeFrame().empty());
  }
}

}  // namespace
}  // namespace velmorine::ui
