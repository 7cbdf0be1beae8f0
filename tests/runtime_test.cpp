// The kit's runtime as the host runs it, in tests/fixtures/runtime.cpp: <cmath> against this
// machine's library, static objects destroyed at unload, and each fault the runtime stops on
// (the heap's exhaustion, a double free, a foreign pointer freed, a write past a block's end, a
// broken precondition of the library) reported by the host's fault report with its values, and
// gauge_log's lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gauge_log.h"
#include "gauge_testing.h"

namespace {

struct Runtime : ::testing::Test {
  host::Simulator sim;
  host::Module& module = sim.load(GAUGE_FIXTURE_DIR "/runtime.gau");
  host::Gauge& gauge   = module.gauge("runtime");
  Runtime() { gauge.place(); }

  // Function number `which` of the fixture's math table, run by the module.
  double math(int which, double x, double y = 0) {
    sim.set_var(1, x);
    sim.set_var(2, which);
    sim.set_var(3, y);
    gauge.frame();
    return *gauge.elements().at(2).shown;
  }
};

struct MathCase {
  const char* name;
  int which;
  double x, y;
  double expected;
};

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// sin and cos of an angle beyond fsin's range (2^63), reduced as the runtime must: by the x87's
// own 2 pi (pi at 64 bits, doubled), exactly. Reduced by pi, the sign would flip.
const long double kTwoPi = 2 * 3.14159265358979323846264338327950288L;
double reduced_sin(double x) { return static_cast<double>(std::sin(std::remainder(x, kTwoPi))); }
double reduced_cos(double x) { return static_cast<double>(std::cos(std::remainder(x, kTwoPi))); }

TEST_F(Runtime, MathMatchesTheHostLibraryWithinTwoUnitsInTheLastPlace) {
  const MathCase cases[] = {
      {"sin", 0, 0.5, 0, std::sin(0.5)},
      {"sin of a large angle", 0, 1e6, 0, std::sin(1e6)},
      {"sin of an angle beyond fsin's range", 0, 1e19, 0, reduced_sin(1e19)},
      {"cos of an angle beyond fsin's range", 1, 2e19, 0, reduced_cos(2e19)},
      {"cos", 1, -2.5, 0, std::cos(-2.5)},
      {"tan", 2, 1.2, 0, std::tan(1.2)},
      {"asin", 3, -0.3, 0, std::asin(-0.3)},
      {"asin out of range", 3, 1.5, 0, nan},
      {"acos", 4, 0.7, 0, std::acos(0.7)},
      {"atan", 5, 3, 0, std::atan(3.0)},
      {"atan2 in the third quadrant", 6, -1, -2, std::atan2(-1.0, -2.0)},
      {"sqrt", 7, 3, 0, std::sqrt(3.0)},
      {"sqrt of a negative", 7, -1, 0, nan},
      {"pow", 8, 1.7, 3.3, std::pow(1.7, 3.3)},
      {"pow, integral exponent", 8, -1.5, 5, std::pow(-1.5, 5.0)},
      {"pow, large odd exponent", 8, -1.0001, 1001, std::pow(-1.0001, 1001.0)},
      {"pow of a negative base, fractional exponent", 8, -8, 1.0 / 3, nan},
      {"pow of 0, negative exponent", 8, 0, -1, inf},
      {"exp", 9, 2.5, 0, std::exp(2.5)},
      {"exp overflow", 9, 1000, 0, inf},
      {"exp underflow", 9, -1000, 0, 0},
      {"log", 10, 7, 0, std::log(7.0)},
      {"log of 0", 10, 0, 0, -inf},
      {"log10", 11, 0.02, 0, std::log10(0.02)},
      {"floor", 12, -0.5, 0, -1},
      {"ceil", 13, 1.0001, 0, 2},
      {"fabs", 14, -0.0, 0, 0},
      {"fmod", 15, -7.5, 2, std::fmod(-7.5, 2.0)},
      {"sinh", 16, -2, 0, std::sinh(-2.0)},
      {"cosh", 17, 3, 0, std::cosh(3.0)},
      {"tanh", 18, 0.1, 0, std::tanh(0.1)},
      {"tanh saturates", 18, 40, 0, 1},
      {"cbrt", 19, -10, 0, std::cbrt(-10.0)},
      {"hypot", 20, 1e200, 1e200, std::hypot(1e200, 1e200)},
      {"exp2", 21, -3.5, 0, std::exp2(-3.5)},
      {"log2", 22, 1000, 0, std::log2(1000.0)},
      {"round half away from zero", 23, -0.5, 0, -1},
      {"round just below a half", 23, 0.49999999999999994, 0, 0},
      {"trunc", 24, 2.9, 0, 2},
      {"expm1 near 0", 25, 1e-10, 0, std::expm1(1e-10)},
      {"expm1", 25, -0.7, 0, std::expm1(-0.7)},
      {"log1p near 0", 26, -1e-10, 0, std::log1p(-1e-10)},
      {"log1p", 26, 0.2, 0, std::log1p(0.2)},
      {"log of a negative", 10, -1, 0, nan},
      {"ldexp", 27, 0.75, -3, 0.09375},
      {"sinf", 28, 0.5, 0, static_cast<double>(std::sin(0.5f))},
      {"powf", 29, 1.5, 2.5, static_cast<double>(std::pow(1.5f, 2.5f))},
      // A Windows process's: double precision, rounding to nearest, every exception masked.
      {"the x87 control word a call starts with", 30, 0, 0, 0x27f},
  };
  // The angles tell 2 pi from pi: reduced by pi, each result would change sign.
  for (double x : {1e19, 2e19}) {
    ASSERT_GT(std::fabs(reduced_sin(x) -
                        std::sin(std::remainder(static_cast<long double>(x), kTwoPi / 2))),
              0.5);
  }
  for (const auto& c : cases) {
    double got = 0;
    try {
      got = math(c.which, c.x, c.y);
    } catch (const host::ModuleError& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << ": " << got;
    } else if (std::isinf(c.expected) || c.expected == 0 || c.which == 30) {
      EXPECT_EQ(got, c.expected) << c.name;
    } else {
      EXPECT_NEAR(got, c.expected,
                  2 * std::numeric_limits<double>::epsilon() * std::fabs(c.expected))
          << c.name;
    }
  }
}

TEST_F(Runtime, StaticObjectsAndAtexitFunctionsEndAtUnloadInReverseOrder) {
  gauge.kill();
  EXPECT_TRUE(sim.events().empty());
  sim.unload(module);
  // module_deinit first, then the entry point's detach: the atexit function, the objects.
  const std::vector<gauge_testing::Event> expected = {
      {0x11204, 0}, {0x11203, 0}, {0x11202, 0}, {0x11201, 0}};
  EXPECT_EQ(gauge_testing::events(sim), expected);
}

// Each fault of the click, or of a frame (var 4 selects it), stops the gauge with the runtime's
// message, its values in it.
TEST_F(Runtime, EachFaultStopsTheGaugeWithItsWholeReason) {
  struct Case {
    const char* name;
    int fault;
    std::string message, ending;  // the message starts with the one and holds the other
  };
  // The 65536-byte heap, less one kept block of 1016 bytes and the free block's 8-byte header.
  const Case cases[] = {
      {"exhausted", 0,
       "operator new[]: the heap is exhausted: 100000 bytes asked, 64512 of the heap's 65536 "
       "bytes free; raise HEAP_SIZE in gauge_module()",
       ""},
      // 30 freed blocks of 1016 bytes between kept ones, and the 4576 bytes after the last.
      {"fragmented", 7,
       "operator new[]: the heap is exhausted: 5000 bytes asked, 34808 of the heap's 65536 bytes "
       "free, fragmented: the largest free block holds 4564 bytes; raise HEAP_SIZE in "
       "gauge_module()",
       ""},
      {"double free", 1, "operator delete[]: the block at 0x",
       " was freed already (a double free)"},
      {"foreign pointer", 2, "free: 0x", " is not a block the heap gave"},
      {"write past the end", 3, "free: a write past the end of the 24-byte block at 0x",
       ": its byte 24 is overwritten"},
      // realloc in place follows the size asked, its guard bytes with it: a block shrunk and
      // grown where it is takes writes up to its new size, and one grown past the room its
      // guard needs moves, so that a write one past it is still found.
      {"write past the end after realloc in place", 9,
       "free: a write past the end of the 24-byte block at 0x", ": its byte 24 is overwritten"},
      {"string::at", 4, "basic_string::at: __n (which is 7) >= this->size() (which is 2)", ""},
      // In an element callback, which the host calls within the gauge's update routine.
      {"string::at in a frame", 6,
       "basic_string::at: __n (which is 7) >= this->size() (which is 2)", ""},
  };
  for (const auto& c : cases) {
    host::Simulator fresh;
    host::Gauge& g = fresh.load(GAUGE_FIXTURE_DIR "/runtime.gau").gauge("runtime");
    g.place();
    fresh.set_var(4, c.fault);
    try {
      if (c.fault == 6) {
        g.frame();
      } else {
        g.click(1, 1);
      }
      ADD_FAILURE() << c.name << ": the call returned";
    } catch (const host::ModuleFault& e) {
      const std::string what   = e.what();
      const std::string prefix = "stopped by the gauge runtime: " + c.message;
      EXPECT_NE(what.find(prefix), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.ending), std::string::npos) << c.name << ": " << what;
    }
  }
}

// gauge_log's lines, read from the module after each call: module_init's at load, from no gauge;
// the frame counter's with the gauge and the frame; a line break splitting a line.
TEST_F(Runtime, LoggedLinesComeWithTheGaugeAndTheFrame) {
  ASSERT_FALSE(sim.logged().empty());
  EXPECT_EQ(sim.logged().front(), (host::LogLine{"runtime.gau", "", 0, "module_init: loaded"}));
  sim.clear_logged();
  gauge.frame();
  gauge.frame();
  const std::vector<host::LogLine> expected = {{"runtime.gau", "runtime", 1, "frame 1"},
                                               {"runtime.gau", "runtime", 2, "frame 2"}};
  EXPECT_EQ(sim.logged(), expected);
}

// More lines than the buffer holds in one call: those that fit, then how many were lost; the
// next call finds the buffer empty again.
TEST_F(Runtime, ALogThatOverflowsSaysHowManyLinesWereLost) {
  sim.set_var(4, 5);
  for (int click = 0; click < 2; ++click) {
    sim.clear_logged();
    gauge.click(1, 1);
    const auto& lines = sim.logged();
    // "first\nsecond" and 453 of the 9-byte "line NNN" fill the 4096 bytes.
    ASSERT_EQ(lines.size(), 2u + 453 + 1);
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[1].text, "second");
    EXPECT_EQ(lines[2].text, "line 000");
    EXPECT_EQ(lines[454].text, "line 452");
    EXPECT_EQ(lines.back().text, "(547 lines lost: the log buffer was full)");
  }
}

// A line one byte longer than a line of the log is cut to it, and the next line follows whole.
TEST_F(Runtime, ALogLineLongerThanALineOfTheLogIsCut) {
  sim.set_var(4, 8);
  sim.clear_logged();
  gauge.click(1, 1);
  const auto& lines = sim.logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "long " + std::string(gauge::log::kMaxLine - 1 - 5, '0'));
  EXPECT_EQ(lines[1].text, "after");
}

}  // namespace
