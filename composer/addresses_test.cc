/*
 * Checks the path of a sender's address from typed text to the foot of a message.
 * parse_node_address turns text into four 16-bit numbers, format_origin_address prints such
 * numbers into origin_address_text, and finish_origin_line joins that text to origin_line, so the
 * address text must be in place before the line is finished. The origin line tests fill it through
 * an option, set it directly or leave it empty. Each case starts from a fresh Composition, because
 * the functions leave their results and the error flag in it.
 */
#include <gtest/gtest.h>

#include <string>

#include "composer/composer.h"
#include "composer/test_support.h"

namespace quillet {
namespace {

using testing::fresh_composition;

// For a malformed text the four numbers repeat the starting address, which shows that nothing was
// stored. Numbers keep their low 16 bits: 70000 - 65536 gives 4464, and -1 gives 65535.
struct AddressCase {
  const char* text;
  bool malformed;
  uint16_t zone, net, node, point;
};

// Malformed texts must leave the address as it was: it starts as 7:7/7.7.
const AddressCase ADDRESS_CASES[] = {
    {"2:250/10.3", false, 2, 250, 10, 3},
    {"2:250/10", false, 2, 250, 10, 0},
    {"2.250.10.3", false, 2, 250, 10, 3},
    {"2/250:10/3", false, 2, 250, 10, 3},
    {"2:250/10.3.9", false, 2, 250, 10, 3},
    {"2::250//10", false, 2, 250, 10, 0},
    {":2:250/10", false, 2, 250, 10, 0},
    {"a:b/c", false, 0, 0, 0, 0},
    {"2:250/10x", false, 2, 250, 10, 0},
    {"2:250/10@fidonet", false, 2, 250, 10, 0},
    {"-1:250/10", false, 65535, 250, 10, 0},
    {" 3: +4/ 5", false, 3, 4, 5, 0},
    {"70000:1/2", false, 4464, 1, 2, 0},
    {"250/10", true, 7, 7, 7, 7},
    {"10", true, 7, 7, 7, 7},
    {"", true, 7, 7, 7, 7},
    {":/.::", true, 7, 7, 7, 7},
};

TEST(ParseNodeAddress, Cases) {
  for (const AddressCase& c : ADDRESS_CASES) {
    SCOPED_TRACE(c.text);
    Composition composition = fresh_composition();
    NodeAddress address{7, 7, 7, 7};
    parse_node_address(composition, address, c.text);
    EXPECT_EQ(composition.missing_information, c.malformed ? 1 : 0);
    EXPECT_EQ(address.zone, c.zone);
    EXPECT_EQ(address.net, c.net);
    EXPECT_EQ(address.node, c.node);
    EXPECT_EQ(address.point, c.point);
  }
}

// Parsing sets missing_information but does not clear it, so one bad address still counts after a
// later good one has been stored.
TEST(ParseNodeAddress, MalformedFlagStaysAfterGoodAddress) {
  Composition composition = fresh_composition();
  NodeAddress address;
  parse_node_address(composition, address, "10");
  parse_node_address(composition, address, "1:2/3");
  EXPECT_EQ(composition.missing_information, 1);
  EXPECT_EQ(address.node, 3);
}

// The fields are unsigned, but printing casts them to int16_t, so 65535 comes out as -1.
TEST(FormatOriginAddress, SignedNumbers) {
  Composition composition = fresh_composition();
  format_origin_address(composition, NodeAddress{65535, 250, 10, 0});
  EXPECT_EQ(composition.origin_address_text, "(-1:250/10.0)");
  format_origin_address(composition, NodeAddress{2, 250, 10, 1});
  EXPECT_EQ(composition.origin_address_text, "(2:250/10.1)");
}

TEST(FinishOriginLine, DefaultOriginWithSender) {
  Composition composition = fresh_composition();
  EXPECT_TRUE(testing::apply_options(composition, {"-S2:250/10"}));
  finish_origin_line(composition);
  EXPECT_EQ(composition.origin_line, " * Origin: Unknown (2:250/10.0)");
  // 18 characters of origin text, a blank and 12 of address.
  EXPECT_EQ(composition.origin_line.size(), 31u);
}

struct OriginCase {
  size_t text_length;      // characters after " * Origin: "
  size_t expected_length;  // of the finished line
  bool blank_before_address;
};

// The limit is tested before the blank is counted, so a finished line can reach 77 characters.
// With 54 characters of text, 65 + 12 = 77 is over 76, and the line loses one character.
TEST(FinishOriginLine, SeventySixCharacterRule) {
  const std::string address = "(2:250/10.0)";  // 12 characters
  const OriginCase cases[] = {
      {55, 76, false},  // 66 + 12 > 76: cut to 64, address directly after
      {53, 77, true},   // 64 + 12 = 76: a blank fits, 77 characters
      {52, 76, true},
      {54, 76, false},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.text_length);
    Composition composition = fresh_composition();
    const std::string text(c.text_length, 'o');
    set_origin_text(composition, text);
    composition.origin_address_text = address;
    finish_origin_line(composition);
    const std::string& line = composition.origin_line;
    EXPECT_EQ(line.size(), c.expected_length);
    // Stops the case here if the line is too short, since the unsigned subtractions below would
    // wrap.
    ASSERT_GE(line.size(), address.size() + 1);
    EXPECT_EQ(line.substr(line.size() - address.size()), address);
    EXPECT_EQ(line[line.size() - address.size() - 1] == ' ',
              c.blank_before_address);
    EXPECT_EQ(line.substr(0, 11), " * Origin: ");
  }
}

// An empty address still takes the branch that adds a blank.
TEST(FinishOriginLine, NoSenderLeavesTrailingBlank) {
  Composition composition = fresh_composition();
  finish_origin_line(composition);
  EXPECT_EQ(composition.origin_line, " * Origin: Unknown ");
}

}  // namespace
}  // namespace quillet
