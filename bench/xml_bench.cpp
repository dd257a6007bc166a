// Prints how long the XML engine takes on growing documents, so that a change
// that makes parsing or writing grow faster than the input shows at a glance.
#include <chrono>
#include <cstdio>
#include <string>

#include "config/UXml.h"

using namespace castavel;

namespace {

double Seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::u16string Document(int items) {
  std::u16string text = u"<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<home>\r\n  <list>\r\n";
  for (int i = 0; i < items; ++i)
    text += u"    <item name=\"n" + std::u16string(1, u'0' + i % 10) + u"\">视频 &amp; 播放</item>\r\n";
  return text + u"  </list>\r\n</home>\r\n";
}

// Text between tags is long and full of near-misses for the next tag.
std::u16string LongTexts(int items) {
  std::u16string text = u"<home>";
  for (int i = 0; i < items; ++i) text += u"<item>" + std::u16string(200, u'/') + u"</item>";
  return text + u"</home>";
}

void Measure(const char* name, const std::u16string& text) {
  TXmlWalker walker;
  auto start = std::chrono::steady_clock::now();
  bool ok = walker.Parse(text);
  double parse = Seconds(start);
  start = std::chrono::steady_clock::now();
  std::u16string xml = walker.Document().ToXml();
  double write = Seconds(start);
  std::printf("%-12s %9zu chars  parse %8.3f ms (%6.1f ns/char)  write %8.3f ms  %s\n", name,
              text.size(), parse * 1e3, parse * 1e9 / static_cast<double>(text.size()),
              write * 1e3, ok ? "ok" : "FAILED");
}

}  // namespace

int main() {
  for (int items : {100, 1000, 10000, 100000}) Measure("items", Document(items));
  for (int items : {100, 1000, 10000}) Measure("long texts", LongTexts(items));
  return 0;
}
