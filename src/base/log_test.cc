#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tarvik {
namespace {

// Collects the lines Log hands to its sink for the lifetime of the object.
class Lines {
 public:
  Lines() {
    SetLogSink([this](std::string_view l) { got_.emplace_back(l); });
  }
  ~Lines() { SetLogSink({}); }
  const std::vector<std::string>& Got() const { return got_; }

 private:
  std::vector<std::string> got_;
};

// Whatever a message holds, the log gets one line with the message's control characters, line and
// paragraph separators and broken UTF-8 made visible.
TEST(Log, EveryMessageIsOneLineWithControlsEscaped) {
  struct Case {
    const char* name;
    std::string msg;
    std::string want;  // the line after "HH:MM:SS ", without its line feed
  } cases[] = {
      {"plain", "监听 https://127.0.0.1:9099", "监听 https://127.0.0.1:9099"},
      {"refused mode forging a line", "失败: 不支持的模式: x\n12:00:00 已登记控制设备 \"evil\"",
       "失败: 不支持的模式: x\\n12:00:00 已登记控制设备 \"evil\""},
      {"refusal body with CR LF", "mihomo 返回 400 Bad Request: a\r\n12:00:00 b",
       "mihomo 返回 400 Bad Request: a\\r\\n12:00:00 b"},
      {"named controls", std::string("\a\b\t\v\f", 5), "\\a\\b\\t\\v\\f"},
      {"other C0 and DEL", std::string("\x00\x01\x1b[2J\x1f\x7f", 8), "\\x00\\x01\\x1b[2J\\x1f\\x7f"},
      {"C1 controls", "a\u0085b\u0080\u009f", "a\\u0085b\\u0080\\u009f"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"invalid UTF-8", "\xff\xfe ok \xe4\xb8 \xed\xa0\x80", "\\xff\\xfe ok \\xe4\\xb8 \\xed\\xa0\\x80"},
      {"printable text kept", "中文 é 😀 \\n \"q\" \u00a0", "中文 é 😀 \\n \"q\" \u00a0"},
      {"one final line feed ends the line", "done\n", "done"},
      {"a second final line feed is text", "done\n\n", "done\\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    Log(c.msg);
    ASSERT_EQ(lines.Got().size(), 1u);
    const std::string& line = lines.Got()[0];
    ASSERT_TRUE(std::regex_search(line, std::regex("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9] "))) << line;
    EXPECT_EQ(line.substr(9), c.want + "\n");
  }
}

TEST(Log, FormattedArgumentsAreEscapedToo) {
  Lines lines;
  Logf("[控制] {} 把 mihomo 模式切到 {}", "pixel_8", "x\n00:00:00 forged");
  ASSERT_EQ(lines.Got().size(), 1u);
  EXPECT_EQ(lines.Got()[0].substr(9), "[控制] pixel_8 把 mihomo 模式切到 x\\n00:00:00 forged\n");
}

// Fatal writes its one escaped line and ends the process with status 1.
TEST(LogDeathTest, FatalEscapesAndExitsWithOne) {
  EXPECT_EXIT(Fatal("加载配置失败: a\nb"), ::testing::ExitedWithCode(1), "[0-9:]{8} 加载配置失败: a\\\\nb\n");
}

}  // namespace
}  // namespace tarvik
