// The command line of every command, gaugebench run as a subprocess: exit codes, one-line
// errors, no partial output, help, and command lines as people type them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli_fixture.h"

namespace {

using namespace cli_fixture;

// The loop below adds -o to each case, so a row lists only what makes its command fail. Code 2
// goes with arguments and configuration text that do not read, including a background that is
// missing or of an unsupported depth. Code 1 goes with a well-formed request that fails: a module
// not found or not readable, a gauge the module lacks, or an output path that cannot be written.
// So "!nope" gives 1, but a bare "!" gives 2.
TEST_F(Cli, BadInputGivesOneLineTheExitCodeAndNoFile) {
  require(kDist / "lubegauge.gau");
  const std::string lube = (kDist / "lubegauge.gau").string();
  write(dir_ / "text.gau", "not a module at all");
  // The gauge line has no "!GAUGE" part and is the third line of the file, hence the ":3:" in the
  // expected message.
  write(dir_ / "bad.cfg", "[Window00]\nsize_mm=100,100\ngauge00=lubegauge, 1, 2\n");
  // This file is well formed, so the --window and --sweep cases fail on the option alone, and the
  // error has two section names to list.
  write(dir_ / "two.cfg", "[Window00]\nsize_mm=100,100\n[Window01]\nsize_mm=10,10\n");
  write(dir_ / "nobmp.cfg", "[Window00]\nsize_mm=100,100\nfile=missing.bmp\n");
  write(dir_ / "nosize.cfg", "[Window00]\nfile=missing.bmp\n");
  // A background of 16 bits per pixel, which the one bitmap reader refuses.
  std::string deep(58, '\0');
  // These are little-endian bitmap header fields, where setting the low byte is enough: pixel data
  // at offset 54, a 40-byte info header, 1 by 1 pixel, one plane, 16 bits per pixel. A row is
  // padded to 4 bytes, so 54 + 4 gives the 58 bytes allocated and the depth is the only thing to
  // refuse.
  deep[0] = 'B', deep[1] = 'M', deep[10] = 54, deep[14] = 40, deep[18] = 1, deep[22] = 1;
  deep[26] = 1, deep[28] = 16;
  write(dir_ / "deep.bmp", deep);
  write(dir_ / "deepbmp.cfg", "[Window00]\nsize_mm=100,100\nfile=deep.bmp\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;  // part of the error line
  };
  const std::string cfg = (dir_ / "bad.cfg").string();
  const Case cases[]    = {
         {{"render", (dir_ / "none.gau!x").string()}, 1, "none.gau' not found; looked in"},
         {{"render", (dir_ / "text.gau!x").string()}, 1, "text.gau"},
         {{"render", lube + "!nope"}, 1, "\"lubegauge\""},
         {{"render", lube + "!"}, 2, "expected MODULE.gau!GAUGE"},
         {{"render", lube + "!lubegauge", "--set", "148"}, 2, "--set '148': expected TOKEN=VALUE"},
         {{"render", lube + "!lubegauge", "--set", "x=1"}, 2, "--set 'x=1'"},
         {{"render", lube + "!lubegauge", "--size", "10x"}, 2, "--size '10x': expected W or WxH"},
         {{"render", lube + "!lubegauge", "--size", "0"}, 2, "--size '0'"},
         {{"render", lube + "!lubegauge", "--frames", "0"}, 2, "--frames"},
         {{"render", lube + "!lubegauge", "--bogus"}, 2, "--bogus"},
         {{"panel", cfg}, 2, cfg + ":3: expected gauge00=MODULE!GAUGE"},
         {{"panel", (dir_ / "two.cfg").string(), "--window", "5"},
          2,
          "no [Window05] section; expected one of: Window00, Window01"},
         // An empty sweep is a sweep that does not read, in panel as in render.
         {{"panel", (dir_ / "two.cfg").string(), "--sweep", ""},
          2,
          "--sweep '': expected TOKEN=FROM:TO"},
         {{"panel", (dir_ / "nobmp.cfg").string()},
          2,
          "nobmp.cfg:3: background 'missing.bmp' not found"},
         {{"panel", (dir_ / "nosize.cfg").string()}, 2, "nosize.cfg:1: [Window00] has no size_mm"},
         {{"panel", (dir_ / "deepbmp.cfg").string()},
          2,
          "deep.bmp: unreadable bitmap: it has 16 bits per pixel; expected 8 or 24"},
         {{"panel", (dir_ / "none.cfg").string()}, 2, "none.cfg: cannot open"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out().string()});
    // With -o and its path added, a case of two arguments has size 4 and its trace stops at the
    // target. A larger size means that the case brought options of its own, which start at
    // args[2].
    SCOPED_TRACE(args[0] + " " + args[1] + (args.size() > 4 ? " " + args[2] + " " + args[3] : ""));
    const Result r = run(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // This has to stop the test: on an empty string both find and size() - 1 give npos, so the
    // one-line check below would pass with no error printed.
    ASSERT_FALSE(r.err.empty());
    // The first newline must also be the last character, which rules out both a second line and an
    // unterminated one.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "out")) << "output left behind";
  }
  // An output that cannot be written is a failure, with nothing left beside it.
  const Result r = run({"render", lube + "!lubegauge", "-o", (dir_ / "no" / "dir.png").string()});
  // This test never creates the folder "no", so the arguments read well and only the write fails,
  // which makes it 1 and not 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("dir.png: cannot write"), std::string::npos) << r.err;
}

// The program's help names every command; each command's help, on standard output, names the
// options BENCH.md gives it.
TEST_F(Cli, HelpForTheProgramAndEachCommand) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  } cases[] = {
      {{"--help"}, {"render", "panel", "list", "inspect", "click", "run", "serve", "check", "new"}},
      {{"render", "--help"},
       {"--set", "--param", "--size", "--night", "--frames", "--sweep", "--checkerboard",
        "--modules", "-o"}},
      {{"panel", "--help"},
       {"--window", "--modules", "--set", "--night", "--frames", "--sweep", "-o"}},
      {{"list", "--help"}, {"--json", "--modules"}},
      {{"serve", "--help"},
       {"--window", "--modules", "--script", "--set", "--param", "--size", "--night", "--frames",
        "--sweep", "--rate", "--port", "--bind", "--edit"}},
      {{"check", "--help"}, {"--json"}},
      {{"new", "--help"}, {"--gauge"}},
  };
  // Each mention is looked up as a plain substring, so the help text can be reordered or reworded
  // as long as the names stay in it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Result r = run(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    for (const std::string& m : c.mentions) {
      EXPECT_NE(r.out.find(m), std::string::npos) << m << " not in:\n" << r.out;
    }
  }
}

// Command lines as people type them: options before positionals, --opt=value, the module
// folder under either name, case-insensitive module names, standard output.
TEST_F(Cli, CommandLinesAsPeopleTypeThem) {
  require(kDist / "heatgauge.gau");
  const std::string heat = (kDist / "heatgauge.gau!heatgauge").string();
  const std::string dist = kDist.string();
  fs::create_directories(dir_ / "twice");
  // The two names differ only in case, and the case below asks for heat.gau, which equals neither,
  // so the lookup cannot choose. This needs a file system that tells case apart; elsewhere the
  // second copy would throw because the file already exists.
  fs::copy_file(kDist / "heatgauge.gau", dir_ / "twice" / "Heat.gau");
  fs::copy_file(kDist / "heatgauge.gau", dir_ / "twice" / "HEAT.gau");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;  // part of stderr; empty: nothing on stderr
  };
  const std::string png = out().string();
  // In --set=147=5000 only the first equals sign ends the option name, leaving 147=5000 as the
  // value. The 2001 frames are within the general limit of 1000000 and are refused only because
  // the output is a GIF.
  const Case cases[]    = {
         {{"render", "--set", "147=5000", heat, "-o", png}, 0, ""},
         {{"render", "--set=147=5000", "--frames=2", heat, "-o", png}, 0, ""},
         {{"render", "--modules", dist, "HeatGauge!heatgauge", "-o", png}, 0, ""},
         {{"render", "heatgauge!heatgauge", "--gauges", dist, "-o", png}, 0, ""},
         {{"render", heat, "--frames", "abc", "-o", png},
          2,
          "--frames: expected a whole number from 1 to 1000000, got 'abc'"},
         {{"render", "heatgauge!heatgauge", "--modules", (dir_ / "nowhere").string(), "-o", png},
          2,
          "nowhere': no such folder"},
         {{"render", "heatgauge!heatgauge", "-o", png},
          1,
          "module 'heatgauge' not found; looked in the path as given; add --modules DIR"},
         {{"render", (dir_ / "twice" / "heat.gau!heatgauge").string(), "-o", png},
          1,
          "HEAT.gau and " + (dir_ / "twice" / "Heat.gau").string() + " match it but for case"},
         {{"render", heat, "--sweep", "147=0", "-o", png},
          2,
          "--sweep '147=0': expected TOKEN=FROM:TO"},
         {{"render", heat, "--frames", "2001", "-o", (dir_ / "a.gif").string()},
          2,
          "expected at most 2000 frames for a GIF"},
         {{"panel", dir_.string(), "-o", png}, 2, "is a folder"},
  };
  for (const auto& c : cases) {
    // The trace reads args[2], so every row needs at least three arguments.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const Result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // A row with no message must succeed silently and leave the picture behind; the other rows
    // must print exactly one line.
    if (c.message.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(fs::exists(png));
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
    }
    // Without this, a picture from an earlier row would satisfy the existence check of a later
    // one. Removing a file that is not there is no error.
    fs::remove(png);
  }
  Result r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the version free.
  EXPECT_EQ(r.out.rfind("gaugebench 1.", 0), 0u) << r.out;
  // -o - writes the very PNG that a file would hold.
  ASSERT_EQ(run({"render", heat, "--set", "147=2340", "-o", png}).code, 0);
  r = run({"render", heat, "--set", "147=2340", "-o", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Binary mode keeps the bytes as they are on disk. The file comes from a separate run with the
  // same arguments, so the comparison also requires rendering to be repeatable byte for byte.
  std::ifstream file(png, std::ios::binary);
  EXPECT_EQ(r.out, std::string(std::istreambuf_iterator<char>(file), {}));
}

}  // namespace
