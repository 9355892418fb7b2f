// The load trace reader: what a trace's lines mean, and every malformed line
// refused with its number and what is wrong.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "Input.h"
#include "KorvelRun.h"
#include "LoadTrace.h"

namespace {

namespace cli = korvel::cli;

std::string Steps(const std::vector<sim::DemandStep>& steps) {
  std::string out;
  for (const auto& s : steps) out += "(" + std::to_string(s.AtMs) + " ms, " + std::to_string(s.KHz) + " kHz) ";
  return out;
}

TEST(LoadTrace, LinesInMillisecondsAndKilohertz) {
  struct Case {
    const char* Name;
    std::string Text;
    std::vector<sim::DemandStep> Steps;
  } const cases[] = {
      {"one line", "0 0\n", {{0, 0}}},
      {"decimals, blanks, comments, CR LF", "# a comment\n\n  1.5\t400.25  # trailing\r\n3 0\r\n",
       {{1500, 400250}, {3000, 0}}},
      {"leading zeros are decimal", "010 0100", {{10000, 100000}}},
      {"thousandths", "0.001 0.001\n0.01 0.01\n0.1 0.1", {{1, 1}, {10, 10}, {100, 100}}},
      {"largest values", "10000000 100000", {{10'000'000'000, 100'000'000}}},
      {"a first line after 0", "2.5 100", {{2500, 100000}}},
      {"any bytes in a comment", "#\xef\xbb\xbf caf\xc3\xa9 \xff\x01\n0 1 # \x7f", {{0, 1000}}},
      {"the same demand again", "0 5\n1 5", {{0, 5000}, {1000, 5000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<sim::DemandStep> steps;
    ASSERT_NO_THROW(steps = cli::ParseLoadTrace(c.Text));
    EXPECT_EQ(steps, c.Steps) << Steps(steps);
  }
}

TEST(LoadTrace, EveryMalformedLineIsRefusedByNumber) {
  const std::string badTime = "is not a number of seconds from 0 to 10000000 with at most three decimals";
  const std::string badDemand = "is not a number of MHz from 0 to 100000 with at most three decimals";
  struct Case {
    std::string Text;
    std::string Error;
  } const cases[] = {
      {"", "no SECONDS MHZ line"},
      {"# only a comment\n\n   \n", "no SECONDS MHZ line"},
      {"1\n", "line 1: expected SECONDS MHZ, found 1 fields"},
      {"0 1\n1 2 3\n", "line 2: expected SECONDS MHZ, found 3 fields"},
      {"1,5 2", "line 1: the time '1,5' " + badTime},
      {"1.2345 5", "line 1: the time '1.2345' " + badTime},
      {"-1 5", "line 1: the time '-1' " + badTime},
      {"+1 5", "line 1: the time '+1' " + badTime},
      {"1e3 5", "line 1: the time '1e3' " + badTime},
      {"0x10 5", "line 1: the time '0x10' " + badTime},
      {"1. 5", "line 1: the time '1.' " + badTime},
      {".5 5", "line 1: the time '.5' " + badTime},
      {"1..5 5", "line 1: the time '1..5' " + badTime},
      {"10000000.001 5", "line 1: the time '10000000.001' " + badTime},
      {"18446744073709551616 5", "line 1: the time '18446744073709551616' " + badTime},
      {"123456789012345678901234567890 5", "line 1: the time '123456789012345678901234...' " + badTime},
      {"0 100000.001", "line 1: the demand '100000.001' " + badDemand},
      {"0 -1", "line 1: the demand '-1' " + badDemand},
      {"0 1O0", "line 1: the demand '1O0' " + badDemand},
      {"5 1\n5 2", "line 2: the time 5 s is not after the time of the line before (5 s)"},
      {"5 1\n\n4.999 2", "line 3: the time 4.999 s is not after the time of the line before (5 s)"},
      {"0 1\n\xef\xbb\xbf" "1 2", "line 2: a byte 0xEF that is not printable ASCII (outside a comment)"},
      {std::string("0\0 1", 4), "line 1: a byte 0x00 that is not printable ASCII (outside a comment)"},
      {"0 1\v", "line 1: a byte 0x0B that is not printable ASCII (outside a comment)"},
      {"0 1\r\r\n", "line 1: a byte 0x0D that is not printable ASCII (outside a comment)"},
      {"0 1\n" + std::string(4097, ' ') + "# fine after", "line 2: more than 4096 bytes before its comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      const auto steps = cli::ParseLoadTrace(c.Text);
      ADD_FAILURE() << "accepted: " << Steps(steps);
    } catch (const cli::TraceError& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
  }
}

}  // namespace

// A trace file is read a piece at a time: lines across pieces, comments longer
// than a piece and lines too long give what the text gives read whole.
TEST(LoadTrace, AFileReadInPiecesReadsAsItsText) {
  korvel::test::ScratchDir dir;
  const std::string longComment = "0 1 #" + std::string(10000, 'c') + "\n5 2\n";
  const std::string tooLong = std::string(4097, ' ') + "0 1\n";
  const std::string justFits = std::string(4093, ' ') + "0 1\n";
  const std::string texts[] = {"0 1\n1.5 400.25\r\n3 0", "# c\n\n0 5\n1 5\n", longComment, tooLong, justFits,
                               "0 1\n1 2 3\n", "5 1\n\n4.999 2\n", "", "\n\n# only\n"};
  for (size_t t = 0; t < std::size(texts); ++t) {
    const std::string path = dir.File("trace" + std::to_string(t) + ".txt");
    korvel::test::WriteText(path, texts[t]);
    std::string expected;
    try {
      expected = Steps(cli::ParseLoadTrace(texts[t]));
    } catch (const cli::TraceError& e) {
      expected = e.what();
    }
    for (const size_t piece : {1u, 2u, 3u, 7u, 4097u, 1u << 20}) {
      SCOPED_TRACE("text " + std::to_string(t) + " in pieces of " + std::to_string(piece));
      std::string why;
      const auto file = korvel::files::OpenInputFile(path, cli::kMaxTraceBytes, why);
      ASSERT_TRUE(file) << why;
      std::string got;
      try {
        got = Steps(cli::ReadLoadTrace(*file, piece));
      } catch (const cli::TraceError& e) {
        got = e.what();
      }
      EXPECT_EQ(got, expected);
    }
  }
  EXPECT_EQ(cli::ParseLoadTrace(longComment).size(), 2u);
  EXPECT_THROW(cli::ParseLoadTrace(tooLong), cli::TraceError);
  EXPECT_EQ(cli::ParseLoadTrace(justFits).size(), 1u);
}

TEST(LoadTrace, AtMostSoManyLines) {
  std::string text;
  for (size_t i = 0; i < cli::kMaxTraceSteps; ++i) text += std::to_string(i) + " 1\n";
  EXPECT_EQ(cli::ParseLoadTrace(text).size(), cli::kMaxTraceSteps);
  text += "# one more\n" + std::to_string(cli::kMaxTraceSteps) + " 1\n";
  try {
    cli::ParseLoadTrace(text);
    ADD_FAILURE() << "a line too many accepted";
  } catch (const cli::TraceError& e) {
    EXPECT_EQ(std::string(e.what()), "line " + std::to_string(cli::kMaxTraceSteps + 2) + ": more than " +
                                         std::to_string(cli::kMaxTraceSteps) + " SECONDS MHZ lines");
  }
}
