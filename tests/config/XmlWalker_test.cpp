/*
 * Tests TXmlWalker, which parses text into a TXmlNode tree under Document, finds nodes by path,
 * and loads and saves files as code page 936 text with a GB2312 declaration. Parse is forgiving.
 * It splits the text into tags with Tokenize, names elements with TagName, keeps elements left
 * open, and keeps only the text that follows an element's last child or tag. It fails only when a
 * tag follows a close at the top level or the nesting goes past kMaxDepth, and a failed parse or
 * load leaves Document with no children. The file tests work in a fresh temporary directory each,
 * pass names through Utf8ToAnsi, and check the written bytes, the LoadError reason, and that a
 * save, load and second save give the same bytes.
 */
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/UXml.h"
#include "platform/TextCodec.h"

namespace castavel {
namespace {

namespace fs = std::filesystem;

std::string Utf8(std::u16string_view s) { return WideToUtf8(s); }

// A compact picture of a tree: name[stored text](children), siblings joined by ",".
std::string Describe(const TXmlNode& node) {
  std::string out;
  for (int32_t i = 0; i < node.Children().Count(); ++i) {
    const TXmlNode& child = *node.Children().Nodes(i);
    if (i > 0) out += ",";
    out += Utf8(child.NodeName());
    // Text is printed as stored, so entities stay escaped, and an element without children gets no
    // parentheses.
    if (!child.Text.empty()) out += "[" + Utf8(child.Text) + "]";
    if (child.Children().Count() > 0) out += "(" + Describe(child) + ")";
  }
  return out;
}

// The tree the web host writes when home.xml is missing.
void BuildDefaultConfig(TXmlWalker& walker) {
  // Clear removes the elements but keeps the declaration, so the tree is built from an empty
  // document.
  walker.Clear();
  TXmlNode* home = walker.Document().AddChild(u"home");
  TXmlNode* server = home->AddChild(u"server");
  server->AddChild(u"domain")->SetText(u"localhost");
  server->AddChild(u"port")->SetText(u"80");
  server->AddChild(u"index")->SetText(u"/x/index.do");
  TXmlNode* linux = home->AddChild(u"linux");
  linux->AddChild(u"quellan")->SetText(u"/opt/castavel/linux");
  TXmlNode* directorys = linux->AddChild(u"directorys");
  for (const char16_t* item : {u"doc", u"picture", u"music", u"movie", u"html", u"css", u"bank"})
    directorys->AddChild(u"item")->SetText(item);
  TXmlNode* mount = linux->AddChild(u"mount");
  TXmlNode* c = mount->AddChild(u"item");
  // The two mount items share a name and differ only in the name attribute, so a path reaches only
  // the first.
  c->SetAttribute(u"name", u"disk-c");
  c->SetText(u"C:\\");
  TXmlNode* d = mount->AddChild(u"item");
  d->SetAttribute(u"name", u"disk-d");
  d->SetText(u"D:\\");
  TXmlNode* log = home->AddChild(u"log");
  log->SetAttribute(u"protocol", u"UDP");
  log->SetAttribute(u"port", u"1980");
  log->SetAttribute(u"host", u"127.0.0.1");
  log->SetText(u"{open}");
}

TEST(XmlWalkerTest, ParseBuildsTheForgivingTree) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string tree;
  };
  // Text that comes before or between children is dropped, line breaks are removed rather than
  // turned into spaces, and the result is trimmed. A closing tag closes the innermost open element
  // whatever its name. A comment is stored as text, and a tag inside a comment is still read as a
  // tag.
  const Case cases[] = {
      {"leaf and self-closing", u"<a><b>x</b><c/></a>", "a(b[x],c)"},
      {"goes on at the level of a after c", u"<a><b>x</b><c/><d>y</d></a>", "a(b[x],c,d[y])"},
      {"text before children is dropped", u"<a>one<b/>two</a>", "a[two](b)"},
      {"text between children is dropped", u"<a><b/>x<c/>y</a>", "a[y](b,c)"},
      {"CR LF inside text vanishes", u"<a>x\r\ny</a>", "a[xy]"},
      {"lone CR and LF vanish", u"<a>x\ny\rz</a>", "a[xyz]"},
      {"text is trimmed", u"<a> \t padded text\t </a>", "a[padded text]"},
      {"closing names are not matched", u"<a><b></a></b>", "a(b)"},
      {"open elements stay", u"<a><b>", "a(b)"},
      {"comment becomes the text", u"<a><!-- note --></a>", "a[<!-- note -->]"},
      {"comment as last word", u"<a>x<!-- c --></a>", "a[x<!-- c -->]"},
      {"comment at the top is no node", u"<!-- top --><a/>", "a"},
      // The tag is found again by its text, here inside the comment.
      {"tag text inside a comment", u"<a><!-- <b> --><b>x</b></a>", "a(b[--><b>x])"},
      {"processing tag later is an element", u"<a><?pi x?></a>", "a(?pi)"},
      {"text outside elements", u"lead<a>x</a>tail", "a[x]"},
      {"siblings at the top", u"<a>1</a><b>2</b>", "a[1],b[2]"},
      {"closing the document as the last tag", u"<a>x</a></a>", "a[x]"},
      {"a stray > in text", u"<a>1 > 2</a>", "a[1 > 2]"},
      {"text stays encoded", u"<a>&lt;b&gt;</a>", "a[&lt;b&gt;]"},
      {"no closing >", u"<a>x</a><b", "a[x]"},
      {"nothing", u"", ""},
      {"no tags", u"plain", ""},
      {"< without >", u"<a", ""},
      {"Chinese names and text", u"<配置><名称 值=\"一\">视频</名称></配置>", "配置(名称[视频])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TXmlWalker walker;
    // Parse answers true in every one of these cases, including empty text and text with no tags.
    EXPECT_TRUE(walker.Parse(c.text));
    EXPECT_EQ(Describe(walker.Document()), c.tree);
  }
}

TEST(XmlWalkerTest, ParsedTagsAndAttributes) {
  TXmlWalker walker;
  ASSERT_TRUE(walker.Parse(u"<home><log host=\"10.0.0.1\" port=\"1981\"/><a x=\"1\">t</a></home>"));
  TXmlNode* log = walker.FindNode(u"//home/log");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->GetAttribute(u"host"), u"10.0.0.1");
  EXPECT_EQ(log->GetAttribute(u"port"), u"1981");
  // TagText keeps the self-closing tag exactly as read, but ToXml writes an open and close pair.
  EXPECT_EQ(log->TagText, u"<log host=\"10.0.0.1\" port=\"1981\"/>");
  EXPECT_EQ(log->Children().Count(), 0);
  EXPECT_EQ(walker.FindNode(u"//home")->Indent(), u"");
  EXPECT_EQ(log->Indent(), u"  ");
  EXPECT_EQ(Utf8(walker.Document().ToXml()),
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n"
            "<home>\r\n"
            "  <log host=\"10.0.0.1\" port=\"1981\"></log>\r\n"
            "  <a x=\"1\">t</a>\r\n"
            "</home>\r\n");
}

TEST(XmlWalkerTest, ATagAfterTheDocumentWasClosedFailsTheParse) {
  // Each text has a closing tag, "</x>", with no open element left to close. Any tag after that
  // point fails the parse: an element, a comment or another closing tag.
  const std::u16string failing[] = {
      u"<a></a></x><b/>",
      u"</x><a/>",
      u"<a/></x><!-- comment -->",
      u"<a></a></x></y>",
      u"<a></a></x><a>",
  };
  for (const auto& text : failing) {
    SCOPED_TRACE(Utf8(text));
    TXmlWalker walker;
    // A tree is parsed first so the check can show that the failed parse clears it rather than
    // keeping it.
    ASSERT_TRUE(walker.Parse(u"<old><kept/></old>"));
    EXPECT_FALSE(walker.Parse(text));
    EXPECT_EQ(walker.Document().Children().Count(), 0);
    EXPECT_EQ(walker.FindNode(u"//a"), nullptr);
  }
}

TEST(XmlWalkerTest, Declaration) {
  TXmlWalker walker;
  EXPECT_EQ(walker.Document().TagText, u"<?xml version=\"1.0\" encoding=\"GB2312\"?>");
  const std::u16string utf8 = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // Leading spaces and the line break after the declaration are skipped. The declaration replaces
  // the default in TagText, and ToXml writes it back.
  ASSERT_TRUE(walker.Parse(u"  " + utf8 + u"\r\n<a>x</a>"));
  EXPECT_EQ(walker.Document().TagText, utf8);
  EXPECT_EQ(Describe(walker.Document()), "a[x]");
  EXPECT_EQ(Utf8(walker.Document().ToXml()), Utf8(utf8) + "\r\n<a>x</a>\r\n");
  // Clearing keeps the declaration; only elements go.
  walker.Clear();
  EXPECT_EQ(walker.Document().TagText, utf8);
  EXPECT_EQ(walker.Document().Children().Count(), 0);
  // A declaration that does not come first is an element.
  ASSERT_TRUE(walker.Parse(u"<a/><?xml version=\"1.0\"?>"));
  EXPECT_EQ(Describe(walker.Document()), "a,?xml");
}

TEST(XmlWalkerTest, NestingIsBounded) {
  // Builds levels of opening <d> tags with no closing tags, followed by the innermost text.
  auto nested = [](int levels, std::u16string_view innermost) {
    std::u16string text;
    for (int i = 0; i < levels; ++i) text += u"<d>";
    return text + std::u16string(innermost);
  };
  TXmlWalker walker;
  // Exactly kMaxDepth open elements still parse, and the deepest node reports Depth kMaxDepth.
  ASSERT_TRUE(walker.Parse(nested(TXmlWalker::kMaxDepth, u"x")));
  TXmlNode* node = &walker.Document();
  while (node->Children().Count() > 0) node = node->Children().Nodes(0);
  EXPECT_EQ(node->Depth(), TXmlWalker::kMaxDepth);

  struct Case {
    const char* name;
    std::u16string text;
  };
  // A self-closing tag counts as opening a level, so <e/> inside kMaxDepth open elements fails.
  // 100000 levels must fail as well.
  const Case too_deep[] = {
      {"one opening tag too many", nested(TXmlWalker::kMaxDepth + 1, u"")},
      {"self-closing one level too deep", nested(TXmlWalker::kMaxDepth, u"<e/>")},
      {"far too deep", nested(100000, u"")},
  };
  for (const Case& c : too_deep) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(walker.Parse(c.text));
    EXPECT_EQ(walker.Document().Children().Count(), 0);
  }
  // Depth counts open elements only: many closed siblings are fine.
  std::u16string wide;
  for (int i = 0; i < 1000; ++i) wide += u"<d></d>";
  EXPECT_TRUE(walker.Parse(u"<r>" + wide + u"</r>"));
  EXPECT_EQ(walker.FindNode(u"//r")->Children().Count(), 1000);
}

TEST(XmlWalkerTest, Tokenize) {
  struct Case {
    std::string text;
    std::vector<std::string> tags;
  };
  // Tokenize works on code page bytes and returns each run from a "<" to the next ">". A second
  // "<" inside does not restart the run, so "<a<b>" is one tag. A ">" with no "<" before it is
  // ignored, a tag unfinished at the end is dropped, and the first ">" inside a comment ends the
  // tag.
  const Case cases[] = {
      {"a<b>c</b>d", {"<b>", "</b>"}},
      {"<a<b>", {"<a<b>"}},
      {"x>y<z>", {"<z>"}},
      {"<a>x<b", {"<a>"}},
      {"<!-- a > b -->", {"<!-- a >"}},
      {"<>", {"<>"}},
      {"", {}},
      {"\xD6\xD0<\xCE\xC4>", {"<\xCE\xC4>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TXmlWalker::Tokenize(c.text), c.tags);
  }
}

TEST(XmlWalkerTest, TagName) {
  struct Case {
    std::u16string tag, name;
  };
  // TagName takes the text after "<" up to the first space, "/>" or ">". A tab, or a slash not
  // followed by ">", therefore stays in the name, and a space right after "<" gives an empty name.
  const Case cases[] = {
      {u"<a>", u"a"},          {u"<a/>", u"a"},       {u"<a x=\"1\">", u"a"},
      {u"<a x=\"1\"/>", u"a"}, {u"<a\tx=\"1\">", u"a\tx=\"1\""},
      {u"<a/ >", u"a/"},       {u"<>", u""},          {u"< a>", u""},
      {u"<名称>", u"名称"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.tag));
    EXPECT_EQ(TXmlWalker::TagName(c.tag), c.name);
  }
}

TEST(XmlWalkerTest, FindNode) {
  TXmlWalker walker;
  BuildDefaultConfig(walker);
  const TXmlNode* document = &walker.Document();
  const TXmlNode* index = walker.Document().FindChild(u"home")->FindChild(u"server")->FindChild(u"index");
  const TXmlNode* home = walker.Document().FindChild(u"home");
  struct Case {
    std::u16string path;
    const TXmlNode* found;
  };
  // Paths are split at "/" and matched one name per level from the document, with case. The first
  // two pieces are skipped; for "//home" those are the empty ones, so "xx/yy/home" finds home and
  // "home/server/index" looks for index at the top. A trailing "/" is ignored, "//", "/" and ""
  // give the document, and an empty step between two slashes finds nothing.
  const Case cases[] = {
      {u"//home/server/index", index},
      {u"//home/server/index/", index},
      {u"home/server/index", nullptr},  // "home" and "server" are dropped unread
      {u"xx/yy/home", home},
      {u"//home", home},
      {u"//", document},
      {u"/", document},
      {u"", document},
      {u"//Home", nullptr},
      {u"//home/nothing", nullptr},
      {u"//home//server", nullptr},
      {u"//home/server/index/deeper", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.path));
    EXPECT_EQ(walker.FindNode(c.path), c.found);
  }
  // Only the first of several equal names is reachable.
  EXPECT_EQ(walker.GetText(u"//home/linux/directorys/item"), u"doc");
  EXPECT_EQ(walker.FindNode(u"//home/linux/mount/item")->GetAttribute(u"name"), u"disk-c");
}

TEST(XmlWalkerTest, GetTextAndGetTextDef) {
  TXmlWalker walker;
  ASSERT_TRUE(walker.Parse(u"<home><a>x &amp; y</a><empty></empty><holder><c/>tail</holder></home>"));
  struct Case {
    std::u16string path, text, text_def;
  };
  // GetText returns the node's unescaped text, or empty when there is none. GetTextDef returns the
  // default whenever that text is empty, whether the node is missing or just has no text. The
  // holder's text is "tail" because the text after its last child is kept.
  const Case cases[] = {
      {u"//home/a", u"x & y", u"x & y"},
      {u"//home/empty", u"", u"def"},
      {u"//home/missing", u"", u"def"},
      {u"//home/holder", u"tail", u"tail"},
      {u"//home/holder/c", u"", u"def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.path));
    EXPECT_EQ(walker.GetText(c.path), c.text);
    EXPECT_EQ(walker.GetTextDef(c.path, u"def"), c.text_def);
  }
}

class XmlWalkerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place and creates a new directory for this test alone.
    std::string pattern = (fs::temp_directory_path() / "castavel-xml-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // TearDown removes the directory tree and ignores any error.
    fs::remove_all(dir_, ignored);
  }

  // File names handed to the walker are code page 936 text.
  std::string Name(const std::string& utf8_relative) const {
    // value() throws when the path cannot be converted to the code page, which fails the test.
    return Utf8ToAnsi((dir_ / utf8_relative).string()).value();
  }
  std::string Read(const std::string& utf8_relative) const {
    std::ifstream in(dir_ / utf8_relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void Write(const std::string& utf8_relative, const std::string& bytes) const {
    // The temporary ofstream is flushed and closed at the end of the statement, before any read.
    std::ofstream(dir_ / utf8_relative, std::ios::binary) << bytes;
  }

  fs::path dir_;
};

// Decodes strictly from GB2312, nullopt when a byte sequence is not GB2312.
std::optional<std::string> DecodeGb2312(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", "GB2312");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // The output has room for twice the input plus 16 bytes. That is enough, because a two-byte
  // GB2312 character becomes three UTF-8 bytes and ASCII stays one byte.
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
  iconv_close(cd);
  // A conversion error, or input left unconverted, means the bytes are not all GB2312.
  if (r == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

TEST_F(XmlWalkerFileTest, ChineseDocumentIsWrittenAsGb2312AndReadBack) {
  TXmlWalker walker;
  TXmlNode* home = walker.Document().AddChild(u"home");
  TXmlNode* title = home->AddChild(u"标题");
  title->SetAttribute(u"说明", u"远程");
  // Curly quotes are not the ASCII quote characters, so they are written as themselves; only <, >
  // and & become entities here.
  title->SetText(u"视频远程播放服务 <测试> & “引号”");
  ASSERT_TRUE(walker.SaveToFile(Name("home.xml")));

  std::string bytes = Read("home.xml");
  // Strict decoding proves that every byte of the file is GB2312, declaration and markup included.
  std::optional<std::string> decoded = DecodeGb2312(bytes);
  ASSERT_TRUE(decoded.has_value()) << "not GB2312";
  EXPECT_EQ(*decoded,
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n"
            "<home>\r\n"
            "  <标题 说明=\"远程\">视频远程播放服务 &lt;测试&gt; &amp; “引号”</标题>\r\n"
            "</home>\r\n");

  TXmlWalker loaded;
  ASSERT_TRUE(loaded.LoadFromFile(Name("home.xml")));
  // FileName records the name that was passed to LoadFromFile.
  EXPECT_EQ(loaded.FileName, Name("home.xml"));
  EXPECT_EQ(loaded.GetText(u"//home/标题"), u"视频远程播放服务 <测试> & “引号”");
  EXPECT_EQ(loaded.FindNode(u"//home/标题")->GetAttribute(u"说明"), u"远程");
}

TEST_F(XmlWalkerFileTest, SaveLoadSaveGivesTheSameBytes) {
  TXmlWalker walker;
  BuildDefaultConfig(walker);
  // Escaping on save and unescaping on load must cancel out, and a second save of the loaded tree
  // must match the first save byte for byte.
  walker.FindNode(u"//home/server/domain")->SetText(u"a<b");
  ASSERT_TRUE(walker.SaveToFile(Name("first.xml")));
  EXPECT_NE(Read("first.xml").find("<domain>a&lt;b</domain>"), std::string::npos);

  TXmlWalker loaded;
  ASSERT_TRUE(loaded.LoadFromFile(Name("first.xml")));
  EXPECT_EQ(loaded.GetText(u"//home/server/domain"), u"a<b");
  EXPECT_EQ(loaded.GetText(u"//home/linux/mount/item"), u"C:\\");
  EXPECT_EQ(loaded.FindNode(u"//home/log")->GetAttribute(u"port"), u"1980");
  ASSERT_TRUE(loaded.SaveToFile(Name("second.xml")));
  EXPECT_EQ(Read("second.xml"), Read("first.xml"));
}

TEST_F(XmlWalkerFileTest, SaveCreatesMissingDirectories) {
  TXmlWalker walker;
  walker.Document().AddChild(u"a")->SetText(u"1");
  // SaveToFile creates every missing directory on the way, including one whose name is given in
  // code page 936.
  ASSERT_TRUE(walker.SaveToFile(Name("new/deeper/目录/home.xml")));
  EXPECT_EQ(Read("new/deeper/目录/home.xml"),
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<a>1</a>\r\n");
  // An existing file is replaced, not appended to.
  walker.Document().FindChild(u"a")->SetText(u"2");
  ASSERT_TRUE(walker.SaveToFile(Name("new/deeper/目录/home.xml")));
  EXPECT_EQ(Read("new/deeper/目录/home.xml"),
            "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<a>2</a>\r\n");
}

TEST_F(XmlWalkerFileTest, FailedSavesAnswerFalse) {
  Write("plain.txt", "x");
  ASSERT_EQ(mkdir((dir_ / "adir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  TXmlWalker walker;
  walker.Document().AddChild(u"a");
  struct Case {
    const char* name;
    std::string file_name;
  };
  // Each name leads to a failure: a path through a regular file, a directory, a FIFO with no
  // reader, an empty name, or a place under /proc. After each failure the tree is unchanged, and
  // plain.txt keeps its content.
  const Case cases[] = {
      {"directory under a regular file", Name("plain.txt/sub/home.xml")},
      {"file under a regular file", Name("plain.txt/home.xml")},
      {"a directory as the file", Name("adir")},
      {"a FIFO without reader", Name("fifo")},
      {"empty name", ""},
      {"under /proc", "/proc/castavel-no-such/home.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(walker.SaveToFile(c.file_name));
    EXPECT_EQ(Describe(walker.Document()), "a");
  }
  EXPECT_EQ(Read("plain.txt"), "x");
}

TEST_F(XmlWalkerFileTest, LoadStopsAtAZeroByte) {
  // LoadFromFile reads only up to the first zero byte, so element b is never seen. When the zero
  // falls inside a, the rest is lost and a ends up with no text.
  Write("zero.xml", std::string("<a>x</a>\0<b>y</b>", 17));
  TXmlWalker walker;
  ASSERT_TRUE(walker.LoadFromFile(Name("zero.xml")));
  EXPECT_EQ(Describe(walker.Document()), "a[x]");

  Write("zero-in-tag.xml", std::string("<a>x\0</a>", 9));
  ASSERT_TRUE(walker.LoadFromFile(Name("zero-in-tag.xml")));
  EXPECT_EQ(Describe(walker.Document()), "a");
}

TEST_F(XmlWalkerFileTest, LoadReadsCodePage936AndAnyLineEnds) {
  // "中文" in code page 936, lines ended three ways.
  Write("lines.xml", "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<home>\n  <t>\xD6\xD0\r\n\xCE\xC4</t>\r</home>");
  TXmlWalker walker;
  ASSERT_TRUE(walker.LoadFromFile(Name("lines.xml")));
  // A lone LF, CR LF and a lone CR inside text are all removed, so the two characters join.
  EXPECT_EQ(walker.GetText(u"//home/t"), u"中文");
}

TEST_F(XmlWalkerFileTest, FailedLoadsLeaveNoElements) {
  Write("bad.xml", "<a></a></x><b/>");
  Write("big.xml", "<a>" + std::string(100, 'x') + "</a>");
  ASSERT_EQ(mkdir((dir_ / "adir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  using TLoadError = TXmlWalker::TLoadError;
  struct Case {
    const char* name;
    std::string file_name;
    TLoadError error;
  };
  // Each failure has its own LoadError: Unreadable for a missing file or an empty name, NotRegular
  // for a directory or a FIFO, Malformed when Parse fails, and TooLarge above MaxFileBytes. In
  // every case the old tree is gone, and FileName still records the name.
  const Case cases[] = {
      {"missing file", Name("missing.xml"), TLoadError::Unreadable},
      {"a directory", Name("adir"), TLoadError::NotRegular},
      {"a FIFO", Name("fifo"), TLoadError::NotRegular},  // must not wait for a writer
      {"parse failure", Name("bad.xml"), TLoadError::Malformed},
      {"over the size limit", Name("big.xml"), TLoadError::TooLarge},
      {"empty name", "", TLoadError::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TXmlWalker walker;
    // With MaxFileBytes at 100, big.xml is 3 + 100 + 4 = 107 bytes and is over the limit.
    walker.MaxFileBytes = 100;
    ASSERT_TRUE(walker.Parse(u"<old/>"));
    EXPECT_FALSE(walker.LoadFromFile(c.file_name));
    EXPECT_EQ(walker.LoadError, c.error);
    EXPECT_EQ(walker.Document().Children().Count(), 0);
    EXPECT_EQ(walker.FileName, c.file_name);
    EXPECT_EQ(walker.GetTextDef(u"//home/log", u"fallback"), u"fallback");
  }
}

TEST_F(XmlWalkerFileTest, AFileAtTheSizeLimitLoads) {
  // The file is 3 + 93 + 4 = 100 bytes, exactly MaxFileBytes, so a file at the limit is accepted.
  Write("limit.xml", "<a>" + std::string(93, 'x') + "</a>");
  TXmlWalker walker;
  walker.MaxFileBytes = 100;
  EXPECT_TRUE(walker.LoadFromFile(Name("limit.xml")));
  EXPECT_EQ(walker.LoadError, TXmlWalker::TLoadError::None);
}

TEST_F(XmlWalkerFileTest, SaveToNewFileWritesOnlyWhereNothingIs) {
  TXmlWalker walker;
  walker.Document().AddChild(u"a")->SetText(u"1");
  const std::string saved = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<a>1</a>\r\n";
  // SaveToNewFile writes only where no entry exists yet.
  EXPECT_TRUE(walker.SaveToNewFile(Name("new.xml")));
  EXPECT_EQ(Read("new.xml"), saved);

  Write("existing.xml", "mine");
  ASSERT_EQ(symlink((dir_ / "target.xml").c_str(), (dir_ / "dangling.xml").c_str()), 0);
  // Each of these names already exists: a file this walker wrote, a file with other content, and a
  // symbolic link whose target is missing. Each save must fail, and the link must not be followed
  // to create its target.
  for (const char* name : {"new.xml", "existing.xml", "dangling.xml"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(walker.SaveToNewFile(Name(name)));
  }
  EXPECT_EQ(Read("existing.xml"), "mine");
  EXPECT_FALSE(fs::exists(dir_ / "target.xml")) << "the link's target was created";
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.xml"));
}

TEST_F(XmlWalkerFileTest, EmptyFileLoadsAsAnEmptyDocument) {
  Write("empty.xml", "");
  TXmlWalker walker;
  // An empty file loads successfully and leaves no elements.
  EXPECT_TRUE(walker.LoadFromFile(Name("empty.xml")));
  EXPECT_EQ(walker.Document().Children().Count(), 0);
}

}  // namespace
}  // namespace castavel
