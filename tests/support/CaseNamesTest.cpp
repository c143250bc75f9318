#include "support/CaseNames.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kovrax::test {
namespace {

TEST(CaseNames, OnlyLettersDigitsAndSingleInnerUnderscoresRemain) {
  struct Case {
    std::string text, name;
  } cases[] = {
      {"trusted chain", "trusted_chain"},
      {"Request_Listening", "Request_Listening"},
      {"(none)", "none"},
      {"a -- b__c", "a_b_c"},
      {"flags 2: skip", "flags_2_skip"},
      {"\xC4\x8D"
       "as 1",
       "as_1"},  // bytes of UTF-8 letters are not ASCII letters
      {"", "case"},
      {"---", "case"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitisedCaseName(c.text), c.name) << c.text;
}

std::string CurrentCase() {
  const std::string full = testing::UnitTest::GetInstance()->current_test_info()->name();
  return full.substr(full.find('/') + 1);
}

struct Named {
  const char* name;
  const char* expected;
};
// What a failure prints as GetParam(), instead of the bytes.
void PrintTo(const Named& c, std::ostream* os) { *os << c.name; }
class CaseNameOfMember : public testing::TestWithParam<Named> {};
TEST_P(CaseNameOfMember, NamesTheCase) { EXPECT_EQ(CurrentCase(), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Fields, CaseNameOfMember,
                         testing::Values(Named{"trusted chain", "trusted_chain"},
                                         Named{"flags 2: skip", "flags_2_skip"}),
                         CaseName(&Named::name));

class CaseNameOfCallable : public testing::TestWithParam<int> {};
TEST_P(CaseNameOfCallable, NamesTheCase) { EXPECT_EQ(CurrentCase(), std::to_string(GetParam() * 10)); }
INSTANTIATE_TEST_SUITE_P(Numbers, CaseNameOfCallable, testing::Values(1, 2), CaseName([](int v) { return v * 10; }));

}  // namespace
}  // namespace kovrax::test
