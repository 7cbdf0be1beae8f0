// The script parser alone: what each line becomes, and the one-line error for each kind of
// malformed line.
#include <gtest/gtest.h>

#include <string>

#include "core/bench.h"
#include "script/script.h"

namespace {

using bench::ScriptOp;

// Feeds script text straight to the parser, with no gauge module loaded and nothing run. Good
// input is checked through the fields of the returned command list, and placement text also
// through parse_gauge_line, which takes the line without the word place. Bad input must throw
// bench::UsageError, whose message starts with the script name passed in and the line at fault.
// Each test parses its own text, so they share no state and can run in any order.
TEST(ScriptParse, CommandsCarryTheirFieldsAndLines) {
  const auto s = bench::parse_script(
      "# a comment\n"
      "place baydoors.gau!Bomb Bay Doors, 10, -20\n"
      "\n"
      "set 0x146 1.5\n"
      "ramp 61 0 300 10\n"
      "frames 3\n"
      "frame\n"
      "click 25, 30 @ Bomb Bay Doors\n"
      "expect event 0x10035 0\n"
      "expect event 7\n"
      "expect no event\n"
      "expect no event 0x10\n"
      "expect events 1000 0x11000\n"
      "expect var 326 1 ~ 0.5\n"
      "expect shown x 2 -3.25 @ g\n"
      "render out/a b.png\n"
      "on event 0x10035 toggle 326\n"
      "on event 9 add 5 value\n"
      "on event 9 set 5 -2\n"
      "kill @ g\n",
      "t.gbs");
  // Twenty lines give 18 commands, because the comment and the blank line yield none. The
  // assertion stops the test here on a mismatch, before the indexing below could run past the end.
  ASSERT_EQ(s.commands.size(), 18u);
  const auto& c = s.commands;
  EXPECT_EQ(c[0].op, ScriptOp::place);
  EXPECT_EQ(c[0].line, 2);
  EXPECT_EQ(c[0].placement.module, "baydoors.gau");
  EXPECT_EQ(c[0].placement.gauge, "Bomb Bay Doors");
  EXPECT_EQ(c[0].placement.y, -20);
  EXPECT_EQ(c[1].line, 4);
  EXPECT_EQ(c[1].token, 0x146u);
  EXPECT_EQ(c[1].number, 1.5);
  EXPECT_EQ(c[2].number2, 300);
  EXPECT_EQ(c[2].count, 10u);
  EXPECT_EQ(c[3].count, 3u);
  // A bare frame is stored as a count of 1, the same as frames 1.
  EXPECT_EQ(c[4].count, 1u);
  EXPECT_EQ(c[5].op, ScriptOp::click);
  EXPECT_EQ(c[5].x, 25);
  EXPECT_EQ(c[5].y, 30);
  EXPECT_EQ(c[5].gauge, "Bomb Bay Doors");
  EXPECT_EQ(c[6].event, 0x10035u);
  EXPECT_EQ(c[6].value, 0u);
  // A lone number after expect event is the ID, so the value stays unset, which differs from the
  // explicit 0 of the command before.
  EXPECT_FALSE(c[7].value.has_value());
  EXPECT_FALSE(c[8].has_event);
  EXPECT_TRUE(c[9].has_event);
  EXPECT_EQ(c[10].op, ScriptOp::expect_count);
  EXPECT_EQ(c[10].count, 1000u);
  EXPECT_EQ(c[11].tolerance, 0.5);
  EXPECT_TRUE(c[12].axis_x);
  EXPECT_EQ(c[12].element, 2u);
  EXPECT_EQ(c[12].number, -3.25);
  EXPECT_EQ(c[12].gauge, "g");
  EXPECT_EQ(c[13].path, "out/a b.png");
  EXPECT_EQ(c[14].rule.action, bench::RuleAction::toggle);
  EXPECT_EQ(c[14].rule.token, 326u);
  // With the word value the rule takes its amount from the event, so only the flag is checked; the
  // next rule carries a literal -2.
  EXPECT_TRUE(c[15].rule.use_event_value);
  EXPECT_EQ(c[16].rule.amount, -2);
  EXPECT_EQ(c[17].op, ScriptOp::kill);
}

// After X and Y, whole numbers fill width and then height. The first field that is not one, or
// whatever follows both sizes, starts the parameter text, which runs to the end with its commas.
// So in "fast, 3, x" the 3 is not taken as a size, and in "30, 40, 120" the 120 stays text.
TEST(ScriptParse, PlacementOptionalSizesAndParameterText) {
  struct Case {
    const char* text;
    std::optional<int> w, h;
    std::optional<std::string> parameters;
  };
  const Case cases[] = {
      {"m!g, 1, 2", {}, {}, {}},
      {"m!g, 1, 2, 30", 30, {}, {}},
      {"m!g, 1, 2, 30, 40", 30, 40, {}},
      {"m!g, 1, 2, 30, 40, 120", 30, 40, "120"},
      {"m!g, 1, 2, fast, 3, x", {}, {}, "fast, 3, x"},
      {"m!g, 1, 2, 30, a,b", 30, {}, "a,b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = bench::parse_gauge_line(c.text, "f:1");
    EXPECT_EQ(p.module, "m");
    EXPECT_EQ(p.gauge, "g");
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(p.y, 2);
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
    EXPECT_EQ(p.parameters, c.parameters);
  }
}

TEST(ScriptParse, MalformedLinesNameFileLineAndWhatWasExpected) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Messages are prefixes, so an entry may stop before the wording it does not care about. Several
  // inputs sit just past a limit: 4294967296 is one more than a 32-bit token holds, and 0 and
  // 100001 lie on either side of the frame range.
  const Case cases[] = {
      {"jump 3", "s.gbs:1: expected a command"},
      {"# ok\n\nset 61", "s.gbs:3: expected a value at the end of the line"},
      {"set x 1", "s.gbs:1: expected a variable token"},
      {"set 4294967296 1", "s.gbs:1: expected a variable token"},
      {"set 61 nan", "s.gbs:1: expected a value (a finite number)"},
      {"set 61 1e999", "s.gbs:1: expected a value (a finite number)"},
      {"set 61 1 2", "s.gbs:1: unexpected \"2\""},
      {"frames 0", "s.gbs:1: expected a frame count (a whole number 1 to 100000)"},
      {"frames 100001", "s.gbs:1: expected a frame count"},
      {"frames -1", "s.gbs:1: expected a frame count"},
      {"ramp 61 0 1 0", "s.gbs:1: expected a frame count"},
      {"click 10", "s.gbs:1: expected a point X,Y"},
      {"click 10,y", "s.gbs:1: expected a point X,Y"},
      {"click 1,2 @", "s.gbs:1: expected a gauge name after @"},
      {"click 9999999,1", "s.gbs:1: expected a point X,Y"},
      {"expect", "s.gbs:1: expected what to expect"},
      {"expect events many", "s.gbs:1: expected an event count"},
      {"expect rain", "s.gbs:1: expected event, no event, events, var, shown or log"},
      {"expect log  ", "s.gbs:1: expected the text of a logged line after expect log"},
      {"expect no thing", "s.gbs:1: expected \"expect no event [ID]\""},
      {"expect var 5 1 ~ -1", "s.gbs:1: expected a tolerance of 0 or more"},
      {"expect shown y 1", "s.gbs:1: expected an element index"},
      {"render", "s.gbs:1: expected a PNG file after render"},
      {"on press 1 toggle 2", "s.gbs:1: expected \"on event ID ACTION TOKEN [VALUE]\""},
      {"on event 1 flip 2", "s.gbs:1: expected an action toggle, set or add"},
      {"on event 1 set 2", "s.gbs:1: expected a value or the word value"},
      {"kill now", "s.gbs:1: expected \"kill [@ GAUGE]\""},
      {"place baydoors.gau, 0, 0", "s.gbs:1: expected place MODULE!GAUGE, X, Y"},
      {"place !g, 0, 0", "s.gbs:1: expected place MODULE!GAUGE"},
      {"place m!g, 0", "s.gbs:1: expected place MODULE!GAUGE, X, Y[, W[, H]][, PARAMETERS], got"},
      {"place m!g, 0, z",
       "s.gbs:1: expected place MODULE!GAUGE, X, Y[, W[, H]][, PARAMETERS] with "
       "whole-number X and Y"},
      {"set 1 2\nset \x01\x02 3",
       "s.gbs:2: expected a variable token (a number 0 to 4294967295, decimal or 0x hex), "
       "got \"\\x01\\x02\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      bench::parse_script(c.text, "s.gbs");
      // Reached only when the parser returns normally; the failure is recorded and the remaining
      // cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const bench::UsageError& e) {
      std::string m = e.what();
      // rfind from position 0 can match only at the start, making this a prefix test.
      EXPECT_EQ(m.rfind(c.message, 0), 0u) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
  }
}

TEST(ScriptParse, NulByteIsRejectedWithItsLine) {
  std::string text = "frames 1\nset 1X 2\n";
  // Index 14 is the X on the second line: "frames 1" and its newline take 0 to 8, and "set 1"
  // takes 9 to 13. Overwriting it afterwards keeps the string's full length, whereas a NUL inside
  // the literal would cut it short.
  text[14]         = '\0';
  EXPECT_THROW(
      {
        try {
          bench::parse_script(text, "n.gbs");
        } catch (const bench::UsageError& e) {
          EXPECT_STREQ(e.what(), "n.gbs:2: expected text, found a NUL byte");
          // Rethrown so that EXPECT_THROW still sees the exception once its text has been checked.
          throw;
        }
      },
      bench::UsageError);
}

// expect log takes the rest of the line, inner spaces and all.
TEST(ScriptParse, ExpectLogTakesTheRestOfTheLine) {
  const auto s = bench::parse_script("expect log   x = 5 @ gauge  \n", "t.gbs");
  ASSERT_EQ(s.commands.size(), 1u);
  EXPECT_EQ(s.commands[0].op, ScriptOp::expect_log);
  // Blanks at both ends are trimmed, and "@ gauge" remains part of the text instead of selecting a
  // gauge as it does after click.
  EXPECT_EQ(s.commands[0].text, "x = 5 @ gauge");
}

}  // namespace
