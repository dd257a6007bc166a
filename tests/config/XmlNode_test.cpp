/*
 * Tests TXmlNode, one element of a small XML tree: storing and escaping text, keeping attributes
 * in a name-value list, parsing a start tag, finding children, reporting indent, path, depth and
 * key, and writing with ToXml. A default-built TXmlNode acts as the document. It holds the
 * declaration in TagText, and its ToXml writes that declaration and ends with CR LF, while an
 * element's ToXml ends at its closing tag. AddChild returns a child the parent keeps in document
 * order, in a table keyed by random strings; the tests free children only through FreeChildren or
 * by destroying the document. The last test runs on a 64 KiB stack to show that writing and
 * freeing a deep tree do not overflow it.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/UXml.h"
#include "platform/TextCodec.h"

namespace castavel {
namespace {

// Converts UTF-16 to UTF-8 so that comparisons and failure messages use narrow strings.
std::string Utf8(std::u16string_view s) { return WideToUtf8(s); }

// Returns the attributes as the name=value lines the list stores.
std::vector<std::string> AttributeLines(const TXmlNode& node) { return node.Attributes.Lines(); }

TEST(XmlNodeTest, FiveLineExampleByteForByte) {
  TXmlNode document;
  TXmlNode* a = document.AddChild(u"a");
  TXmlNode* b = a->AddChild(u"b");
  b->SetAttribute(u"x", u"1");
  b->SetText(u"t&u");
  a->AddChild(u"c");
  // Each child is indented two spaces per level below the top element, and every tag line ends
  // with CR LF. A leaf writes its text on the same line as its tags, and an empty element is
  // written as an open and close pair, not as a self-closing tag.
  EXPECT_EQ(Utf8(document.ToXml()),
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n"
            "<a>\r\n"
            "  <b x=\"1\">t&amp;u</b>\r\n"
            "  <c></c>\r\n"
            "</a>\r\n");
  // An element alone: no declaration and no line break after its closing tag.
  EXPECT_EQ(Utf8(a->ToXml()), "<a>\r\n  <b x=\"1\">t&amp;u</b>\r\n  <c></c>\r\n</a>");
}

TEST(XmlNodeTest, EscapeAndUnescape) {
  struct Case {
    std::u16string plain, stored;
  };
  // SetText stores the escaped form in Text, turning &, <, >, double quote and single quote into
  // entities, and GetText returns the plain form. An existing entity such as "&lt;" is escaped
  // again, so "&lt;" is stored as "&amp;lt;".
  const Case cases[] = {
      {u"a<b & 'c'", u"a&lt;b &amp; &apos;c&apos;"},
      {u"\"q\">", u"&quot;q&quot;&gt;"},
      {u"&lt;", u"&amp;lt;"},
      {u"视频 & 播放", u"视频 &amp; 播放"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.plain));
    TXmlNode document;
    TXmlNode* node = document.AddChild(u"n");
    node->SetText(c.plain);
    EXPECT_EQ(node->Text, c.stored);
    EXPECT_EQ(node->GetText(), c.plain);
  }
}

TEST(XmlNodeTest, UnescapeIsOneLevelAndLeavesOtherReferences) {
  struct Case {
    std::u16string stored, plain;
  };
  // Unescape decodes only the five named entities, and only one level deep: "&amp;lt;" becomes
  // "&lt;". Numeric and other named references stay as written, and "&lt" without its semicolon is
  // left alone.
  const Case cases[] = {
      {u"&amp;lt;", u"&lt;"},
      {u"&amp;amp;", u"&amp;"},
      {u"&#65;&nbsp;", u"&#65;&nbsp;"},
      {u"&lt&gt;", u"&lt>"},
      {u"&quot;&apos;", u"\"'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.stored));
    EXPECT_EQ(TXmlNode::Unescape(c.stored), c.plain);
  }
}

TEST(XmlNodeTest, TextOutsideTheCodePageStaysInMemory) {
  TXmlNode document;
  TXmlNode* node = document.AddChild(u"n");
  // A character outside the Basic Multilingual Plane survives SetText and GetText unchanged, along
  // with the escaped "<" after it.
  node->SetText(u"a\U0001F600<");
  EXPECT_EQ(node->GetText(), u"a\U0001F600<");
}

TEST(XmlNodeTest, AttributesMatchNamesWithoutCase) {
  TXmlNode document;
  TXmlNode* node = document.AddChild(u"log");
  node->SetAttribute(u"port", u"1");
  node->SetAttribute(u"host", u"127.0.0.1");
  // "Port" matches "port" without regard to case, so the value is replaced in place and the new
  // spelling is stored. Port=80 therefore stays first in the list.
  node->SetAttribute(u"Port", u"80");
  EXPECT_EQ(AttributeLines(*node), (std::vector<std::string>{"Port=80", "host=127.0.0.1"}));
  EXPECT_EQ(node->GetAttribute(u"PORT"), u"80");
  EXPECT_EQ(node->GetAttribute(u"missing"), u"");

  // An empty value removes the attribute instead of storing it, so only host remains.
  node->SetAttribute(u"port", u"");
  EXPECT_EQ(node->GetAttribute(u"port"), u"");
  EXPECT_EQ(AttributeLines(*node), (std::vector<std::string>{"host=127.0.0.1"}));

  // Values are stored and written as given, without entity encoding.
  node->SetAttribute(u"name", u"a&b");
  EXPECT_EQ(node->GetAttribute(u"name"), u"a&b");
  // ToXml writes attributes in list order inside double quotes, with the values exactly as stored.
  EXPECT_EQ(Utf8(node->ToXml()), "<log host=\"127.0.0.1\" name=\"a&b\"></log>");

  node->SetAttribute(u"名称", u"磁盘");
  EXPECT_EQ(node->GetAttribute(u"名称"), u"磁盘");
}

TEST(XmlNodeTest, ParseTagReadsDoubleQuotedAttributes) {
  struct Case {
    std::u16string tag;
    std::vector<std::string> attributes;
  };
  // ParseTag keeps the whole tag in TagText and replaces all attributes, so "old" never survives.
  // Only double-quoted values count. A repeated name keeps its first place and takes the last
  // value, and an empty value stores nothing. A quote left open ends the reading but keeps the
  // pairs read before it. Unquoted text between pairs, such as "junk", becomes part of the next
  // name.
  const Case cases[] = {
      {u"<x y=\"1\" z = \"2\"/>", {"y=1", "z=2"}},
      {u"<x>", {}},
      {u"<x/>", {}},
      {u"<x >", {}},
      {u"<x y='1'>", {}},
      {u"<x a=\"1\" a=\"2\" b=\"3\">", {"a=2", "b=3"}},  // last value, first place
      {u"<x a=\"\" b=\"2\">", {"b=2"}},                   // an empty value stores nothing
      {u"<x a=1 b=\"2\">", {"a=2"}},      // text between "=" and the quote is skipped
      {u"<x a=\"1\" junk b=\"2\">", {"a=1", "junk b=2"}},
      {u"<x a=\"1\" b=\"2>", {"a=1"}},   // what came before the malformation stays
      {u"<x a=\"t&amp;\">", {"a=t&amp;"}},
      {u"<x\ty=\"1\">", {}},             // a tab does not end the name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.tag));
    TXmlNode document;
    // The node is named with TagName of the same tag text.
    TXmlNode* node = document.AddChild(TXmlWalker::TagName(c.tag));
    node->SetAttribute(u"old", u"gone");
    node->ParseTag(c.tag);
    EXPECT_EQ(node->TagText, c.tag);
    EXPECT_EQ(AttributeLines(*node), c.attributes);
  }
}

TEST(XmlNodeTest, ParseTagOnTheDocumentOnlyKeepsTheDeclaration) {
  TXmlNode document;
  EXPECT_EQ(document.TagText, TXmlNode::kDefaultDeclaration);
  // On the document, ParseTag stores the declaration text and reads no attributes from it, so
  // version and encoding never enter Attributes.
  document.ParseTag(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_EQ(document.TagText, u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_TRUE(document.Attributes.Empty());
}

TEST(XmlNodeTest, WritingChildrenText) {
  TXmlNode document;
  TXmlNode* parent = document.AddChild(u"p");
  // When a node has children, ToXml writes only the children, and the node's own text does not
  // appear.
  parent->SetText(u"dropped");
  parent->AddChild(u"item")->SetText(u"1");
  parent->AddChild(u"item")->SetText(u"2");
  parent->AddChild(u"empty");
  EXPECT_EQ(Utf8(parent->ToXml()),
            "<p>\r\n  <item>1</item>\r\n  <item>2</item>\r\n  <empty></empty>\r\n</p>");
  TXmlNode* first = parent->FindChild(u"item");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetText(), u"1");
  // FindChild compares names with case and returns the first match.
  EXPECT_EQ(parent->FindChild(u"Item"), nullptr);
  EXPECT_EQ(parent->FindChild(u"none"), nullptr);
}

TEST(XmlNodeTest, IndentPathAndKeys) {
  TXmlNode document;
  TXmlNode* home = document.AddChild(u"home");
  TXmlNode* server = home->AddChild(u"server");
  TXmlNode* port = server->AddChild(u"port");
  port->SetText(u"80");
  struct Case {
    const TXmlNode* node;
    std::u16string indent, path;
    int depth;
  };
  // Indent is two spaces per level below the top element, so both the document and depth 1 have
  // none. Path is "/" for the document and starts with "//" for elements. Depth counts levels from
  // the document, which is 0.
  const Case cases[] = {
      {&document, u"", u"/", 0},
      {home, u"", u"//home", 1},
      {server, u"  ", u"//home/server", 2},
      {port, u"    ", u"//home/server/port", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.path));
    EXPECT_EQ(c.node->Indent(), c.indent);
    EXPECT_EQ(c.node->Path(), c.path);
    EXPECT_EQ(c.node->Depth(), c.depth);
  }
  EXPECT_TRUE(document.IsDocument());
  EXPECT_FALSE(home->IsDocument());
  EXPECT_EQ(home->Parent(), &document);
  EXPECT_EQ(document.Parent(), nullptr);
  EXPECT_EQ(document.Key(), u"");
  EXPECT_EQ(Utf8(document.ToXml()),
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n"
            "<home>\r\n  <server>\r\n    <port>80</port>\r\n  </server>\r\n</home>\r\n");

  // A child sits in its parent's table under its key: "[", 64 capitals, "]".
  const std::u16string& key = server->Key();
  ASSERT_EQ(key.size(), 66u);
  EXPECT_EQ(key.front(), u'[');
  EXPECT_EQ(key.back(), u']');
  for (size_t i = 1; i + 1 < key.size(); ++i) EXPECT_TRUE(key[i] >= u'A' && key[i] <= u'Z');
  // The parent's table is looked up with the key converted to the code page, and it returns the
  // child stored under it.
  EXPECT_EQ(home->Children().Get(WideToAnsi(key)), server);
  // Keys are drawn at random for each node, so server and port must not share one.
  EXPECT_NE(server->Key(), port->Key());
}

TEST(XmlNodeTest, ChildrenKeepDocumentOrder) {
  TXmlNode document;
  std::vector<TXmlNode*> made;
  // Duplicate names are allowed, and Nodes(i) follows insertion order even though keys are random.
  // FindChild returns the first "a".
  for (const char16_t* name : {u"z", u"a", u"m", u"a"}) made.push_back(document.AddChild(name));
  ASSERT_EQ(document.Children().Count(), 4);
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(document.Children().Nodes(i), made[static_cast<size_t>(i)]);
  EXPECT_EQ(document.FindChild(u"a"), made[1]);
}

TEST(XmlNodeTest, FreeChildrenEmptiesTheNode) {
  TXmlNode document;
  TXmlNode* a = document.AddChild(u"a");
  a->AddChild(u"b")->AddChild(u"c");
  a->SetText(u"kept");
  // FreeChildren deletes the whole subtree but keeps the node's own text, which ToXml then writes
  // as a leaf. The node accepts new children afterward.
  a->FreeChildren();
  EXPECT_EQ(a->Children().Count(), 0);
  EXPECT_EQ(a->FindChild(u"b"), nullptr);
  EXPECT_EQ(a->GetText(), u"kept");
  EXPECT_EQ(Utf8(a->ToXml()), "<a>kept</a>");
  a->AddChild(u"again");
  EXPECT_EQ(a->Children().Count(), 1);
}

// Runs `work` on a thread with a small stack, so that anything that recursed once
// per level of a deep tree would overflow it.
void RunOnSmallStack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 64 KiB of stack is set before the thread is created. The attribute object may be destroyed
  // once pthread_create has used it.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create needs.
  // The std::function is passed through the void pointer and stays alive, because pthread_join
  // waits before work goes out of scope.
  auto body = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  // The const_cast exists only to fit the void pointer parameter; body reads the object as const.
  ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work)), 0);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(XmlNodeTest, DeepTreesAreWrittenAndFreedWithoutRecursion) {
  // The test builds and frees 20000 levels, and the deepest node must report Depth 20000.
  const int free_levels = 20000;
  int freed_depth = 0;
  RunOnSmallStack([&] {
    auto document = std::make_unique<TXmlNode>();
    TXmlNode* node = document.get();
    // Each AddChild returns the new child, so the loop builds one straight chain.
    for (int i = 0; i < free_levels; ++i) node = node->AddChild(u"d");
    freed_depth = node->Depth();
    // Resetting the pointer destroys the document, which frees the whole chain while still on the
    // small stack.
    document.reset();
  });
  EXPECT_EQ(freed_depth, free_levels);

  // Writing uses fewer levels than freeing, because the output's indentation grows with the square
  // of the depth.
  const int write_levels = 1500;
  std::u16string xml;
  RunOnSmallStack([&] {
    TXmlNode document;
    TXmlNode* node = &document;
    for (int i = 0; i < write_levels; ++i) node = node->AddChild(u"d");
    node->SetText(u"x");
    xml = document.ToXml();
    // The tree is emptied while still on the small stack, before the document is destroyed at the
    // end of the lambda.
    document.FreeChildren();
  });
  // The deepest line: its indent, then the leaf.
  size_t leaf = xml.find(u"<d>x</d>\r\n");
  // The leaf is at depth 1500, so its indent is 2 * (1500 - 1) = 2998 spaces, preceded by the LF
  // that ends the line before it.
  const size_t indent = 2 * (write_levels - 1);
  ASSERT_NE(leaf, std::u16string::npos);
  ASSERT_GT(leaf, indent);
  EXPECT_EQ(xml.substr(leaf - indent - 1, indent + 1), u"\n" + std::u16string(indent, u' '));
  // The output ends with the closing tags at depth 2 and depth 1, each followed by CR LF.
  EXPECT_TRUE(xml.ends_with(u"  </d>\r\n</d>\r\n"));
}

}  // namespace
}  // namespace castavel
