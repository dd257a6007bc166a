/*
 * Checks that ToMnemonic turns labels into GTK mnemonic form: "&x" becomes "_x", "&&" becomes a
 * literal "&", a literal "_" is doubled, and a trailing lone "&" is kept as it is.
 */
#include "platform/linux-desktop/Tray.h"

#include <gtest/gtest.h>

namespace castavel {
namespace {

TEST(Tray, AccessKeysTakeGtkMnemonicForm) {
  struct TCase {
    const char* label;
    const char* expected;
  };
  const TCase cases[] = {
      {"退出(&x)", "退出(_x)"},
      {"正在监听端口：9527", "正在监听端口：9527"},
      {"a&&b", "a&b"},
      {"snake_case", "snake__case"},
      {"&_", "__"},
      {"tail&", "tail&"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToMnemonic(c.label), c.expected) << c.label;
}

}  // namespace
}  // namespace castavel
