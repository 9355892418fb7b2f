// The one number grammar of the host tools, and its readers agreeing on it:
// the catalog files, dump addresses and the command line's number options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CatalogFile.h"
#include "CommandLine.h"
#include "Dumps.h"
#include "Number.h"

namespace {

using korvel::NumberError;
using korvel::NumberType;
using korvel::ParseNumber;

constexpr NumberType U = NumberType::Unsigned32;
constexpr NumberType S = NumberType::Signed32;

TEST(NumberGrammarTest, DecimalWithLeadingZerosOrHexWithinTheType) {
  struct Case {
    const char* text;
    NumberType type;
    int64_t value;  // when error is None
    NumberError error;
  };
  const Case cases[] = {
      {"0", U, 0, NumberError::None},
      {"010", U, 10, NumberError::None},  // never octal
      {"040", S, 40, NumberError::None},
      {"09", U, 9, NumberError::None},
      {"000000000000000000000000000000000000000001", U, 1, NumberError::None},
      {"0x10", U, 16, NumberError::None},
      {"0X1f", U, 31, NumberError::None},
      {"0x0000000000000000000FFFFFFFF", U, 0xFFFFFFFF, NumberError::None},
      {"4294967295", U, 0xFFFFFFFF, NumberError::None},
      {"4294967296", U, 0, NumberError::OutOfRange},
      {"0x100000000", U, 0, NumberError::OutOfRange},
      {"99999999999999999999999999999", U, 0, NumberError::OutOfRange},
      {"-1", U, 0, NumberError::Negative},
      {"-0", U, 0, NumberError::Negative},
      {"-1", S, -1, NumberError::None},
      {"-0x10", S, -16, NumberError::None},
      {"-010", S, -10, NumberError::None},
      {"2147483647", S, INT32_MAX, NumberError::None},
      {"-2147483648", S, INT32_MIN, NumberError::None},
      {"2147483648", S, 0, NumberError::OutOfRange},
      {"0xFFFFFFFF", S, 0, NumberError::OutOfRange},  // a value, not a bit pattern
      {"-2147483649", S, 0, NumberError::OutOfRange},
      {"", U, 0, NumberError::Malformed},
      {"-", S, 0, NumberError::Malformed},
      {"0x", U, 0, NumberError::Malformed},
      {"-0x", S, 0, NumberError::Malformed},
      {"--1", S, 0, NumberError::Malformed},
      {"+1", U, 0, NumberError::Malformed},
      {" 1", U, 0, NumberError::Malformed},
      {"1 ", U, 0, NumberError::Malformed},
      {"12a", U, 0, NumberError::Malformed},
      {"0x1G", U, 0, NumberError::Malformed},
      {"0x-1", S, 0, NumberError::Malformed},
      {"1e3", U, 0, NumberError::Malformed},
      {"0b101", U, 0, NumberError::Malformed},
      {"-99999999999999999999999x", S, 0, NumberError::Malformed},  // malformed, however long
  };
  for (const Case& c : cases) {
    const auto n = ParseNumber(c.text, c.type);
    EXPECT_EQ(n.Error, c.error) << "'" << c.text << "'";
    if (c.error == NumberError::None) {
      EXPECT_EQ(n.Value, c.value) << "'" << c.text << "'";
    }
  }
}

// Every reader of numbers takes "010" as ten and "0x10" as sixteen, and
// refuses what the grammar refuses.
TEST(NumberGrammarTest, CatalogDumpsAndOptionsReadAlike) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, uint32_t>>{
           {"010", 10}, {"0x10", 16}, {"4294967295", 0xFFFFFFFF}, {"00", 0}}) {
    const auto row = korvel::catalog::ParseOEMXIP("2 \"B\" " + text + " 4 ? 0 0\n", "oemxip.txt");
    ASSERT_TRUE(row.Errors.empty()) << text;
    EXPECT_EQ(row.Rows.at(0).RegionAddr, value) << text;

    EXPECT_EQ(korvel::cli::ParseDumpArgument(text + "=f.bin").Address, value) << text;

    std::string option = text;
    EXPECT_EQ(korvel::cli::NumberOption(U)(option), "") << text;
    EXPECT_EQ(option, std::to_string(value)) << text;  // what CLI11 then reads: plain decimal
  }
  for (const std::string text : {"-1", "0x", "1x", "4294967296", "0o7"}) {
    EXPECT_FALSE(korvel::catalog::ParseOEMXIP("2 \"B\" " + text + " 4 ? 0 0\n", "oemxip.txt").Errors.empty())
        << text;
    EXPECT_THROW(korvel::cli::ParseDumpArgument(text + "=f.bin"), korvel::cli::DumpError) << text;
    std::string option = text;
    EXPECT_NE(korvel::cli::NumberOption(U)(option), "") << text;
  }
  std::string divider = "-0x10";
  EXPECT_EQ(korvel::cli::NumberOption(S)(divider), "");
  EXPECT_EQ(divider, "-16");
}

}  // namespace
