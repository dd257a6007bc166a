// libFuzzer target: arbitrary bytes through the XML parser, as a code page 936 file
// would arrive and as raw UTF-16 text, then written back and queried.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/UXml.h"
#include "platform/TextCodec.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Exercise(std::u16string_view text) {
  castavel::TXmlWalker walker;
  const bool parsed = walker.Parse(text);
  const castavel::TXmlNode& document = walker.Document();
  if (!parsed) Check(document.Children().Count() == 0);

  // Every element within the nesting bound; text decodes; the tree writes.
  int32_t seen = 0;
  std::u16string names;
  std::vector<const castavel::TXmlNode*> pending{&document};
  while (!pending.empty()) {
    const castavel::TXmlNode* node = pending.back();
    pending.pop_back();
    Check(node->Depth() <= castavel::TXmlWalker::kMaxDepth);
    node->GetText();
    if (!node->IsDocument()) names = node->NodeName();
    ++seen;
    for (int32_t i = 0; i < node->Children().Count(); ++i) pending.push_back(node->Children().Nodes(i));
  }
  Check(seen >= 1);

  const std::string bytes = castavel::WideToAnsi(document.ToXml());
  walker.FindNode(u"//home/server/index");
  walker.GetTextDef(u"//" + names, u"default");

  castavel::TXmlWalker again;
  again.Parse(castavel::AnsiToWide(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Exercise(castavel::AnsiToWide(bytes));

  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  Exercise(units);
  return 0;
}
