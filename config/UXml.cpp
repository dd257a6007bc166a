#include "config/UXml.h"

#include <cerrno>

#include "platform/Files.h"
#include "platform/ProgramPath.h"
#include "platform/TextCodec.h"

namespace castavel {
namespace {

constexpr size_t kKeyLetters = 64;

std::u16string_view TrimWide(std::u16string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end && s[begin] <= 32) ++begin;
  while (end > begin && s[end - 1] <= 32) --end;
  return s.substr(begin, end - begin);
}

// Left to right, non-overlapping, replacement text never searched again.
std::u16string ReplaceAllWide(std::u16string_view s, std::u16string_view pattern,
                              std::u16string_view replacement) {
  std::u16string out;
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t p = s.find(pattern, start);
    if (p == std::u16string_view::npos) break;
    out.append(s.substr(start, p - start)).append(replacement);
    start = p + pattern.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string KeyBytes(const std::u16string& key) { return std::string(key.begin(), key.end()); }

}  // namespace

// ---- TXmlNode ----

// "[" + random letters + "]". Appended piece by piece: GCC 12 at -O3 warns falsely
// (-Wrestrict) about the concatenation of a literal and a temporary.
static std::u16string NodeKey() {
  std::u16string key = u"[";
  key += TRoot::RandomLetters(kKeyLetters);
  key += u']';
  return key;
}

TXmlNode::TXmlNode() : TagText(kDefaultDeclaration) {}

TXmlNode::TXmlNode(TXmlNode* parent, std::u16string_view name)
    : parent_(parent),
      key_(NodeKey()),
      node_name_(name),
      depth_(parent->depth_ + 1) {}

TXmlNode::~TXmlNode() { FreeChildren(); }

TXmlNode* TXmlNode::AddChild(std::u16string_view name) {
  std::unique_ptr<TXmlNode> child(new TXmlNode(this, name));
  TXmlNode* raw = child.get();
  children_.Add(KeyBytes(raw->key_), raw);
  owned_.push_back(std::move(child));
  return raw;
}

void TXmlNode::FreeChildren() {
  // Detach the whole subtree level by level before freeing it, so that freeing a
  // deep tree never recurses.
  std::vector<std::unique_ptr<TXmlNode>> doomed = std::move(owned_);
  owned_.clear();
  children_.Clear();
  for (size_t i = 0; i < doomed.size(); ++i) {
    TXmlNode& node = *doomed[i];
    for (auto& child : node.owned_) doomed.push_back(std::move(child));
    node.owned_.clear();
    node.children_.Clear();
  }
}

TXmlNode* TXmlNode::FindChild(std::u16string_view name) const {
  for (const auto& child : owned_)
    if (child->node_name_ == name) return child.get();
  return nullptr;
}

std::u16string TXmlNode::GetAttribute(std::u16string_view name) const {
  return AnsiToWide(Attributes.Value(WideToAnsi(name)));
}

void TXmlNode::SetAttribute(std::u16string_view name, std::u16string_view value) {
  Attributes.SetValue(WideToAnsi(name), WideToAnsi(value));
}

// Done on the wide text: the same as replacing on its 8-bit form.
std::u16string TXmlNode::Escape(std::u16string_view value) {
  std::u16string s = ReplaceAllWide(value, u"&", u"&amp;");
  s = ReplaceAllWide(s, u"'", u"&apos;");
  s = ReplaceAllWide(s, u"\"", u"&quot;");
  s = ReplaceAllWide(s, u"<", u"&lt;");
  return ReplaceAllWide(s, u">", u"&gt;");
}

// "&amp;" goes last so that decoding is one level only.
std::u16string TXmlNode::Unescape(std::u16string_view value) {
  std::u16string s = ReplaceAllWide(value, u"&quot;", u"\"");
  s = ReplaceAllWide(s, u"&lt;", u"<");
  s = ReplaceAllWide(s, u"&gt;", u">");
  s = ReplaceAllWide(s, u"&apos;", u"'");
  return ReplaceAllWide(s, u"&amp;", u"&");
}

void TXmlNode::ParseTag(std::u16string_view tag) {
  TagText = std::u16string(tag);
  if (IsDocument()) return;
  Attributes.Clear();
  const size_t skip = node_name_.size() + 1;
  std::u16string_view s = TrimWide(skip < tag.size() ? tag.substr(skip) : std::u16string_view());
  if (s == u">" || s == u"/>") return;
  for (;;) {
    size_t equals = s.find(u'=');
    if (equals == std::u16string_view::npos) return;
    std::u16string_view name = TrimWide(s.substr(0, equals));
    s.remove_prefix(equals + 1);
    size_t open = s.find(u'"');
    if (open == std::u16string_view::npos) return;
    s.remove_prefix(open + 1);
    size_t close = s.find(u'"');
    if (close == std::u16string_view::npos) return;
    SetAttribute(name, s.substr(0, close));
    s.remove_prefix(close + 1);
  }
}

std::u16string TXmlNode::Path() const {
  if (IsDocument()) return u"/";
  std::vector<const TXmlNode*> chain;
  for (const TXmlNode* n = this; !n->IsDocument(); n = n->parent_) chain.push_back(n);
  std::u16string path = u"/";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path.append(u"/").append((*it)->node_name_);
  return path;
}

std::u16string TXmlNode::Indent() const {
  return std::u16string(depth_ > 1 ? static_cast<size_t>(depth_ - 1) * 2 : 0, u' ');
}

std::u16string TXmlNode::ToXml() const {
  std::u16string out;
  if (IsDocument()) {
    out.append(TagText).append(u"\r\n");
    for (const auto& child : owned_) {
      child->AppendXml(out);
      out.append(u"\r\n");
    }
  } else {
    AppendXml(out);
  }
  return out;
}

void TXmlNode::AppendOpeningTag(std::u16string& out) const {
  out.append(Indent()).append(u"<").append(node_name_);
  for (size_t i = 0; i < Attributes.Count(); ++i) {
    out.append(u" ").append(AnsiToWide(Attributes.NameAt(i))).append(u"=\"");
    out.append(AnsiToWide(Attributes.ValueAt(i))).append(u"\"");
  }
  out.append(u">");
}

// Iterative so that a deep hand-built tree cannot exhaust the stack.
void TXmlNode::AppendXml(std::u16string& out) const {
  auto close_tag = [&out](const TXmlNode& node) {
    out.append(u"</").append(node.node_name_).append(u">");
  };
  // Writes the opening part; true when the node's children follow.
  auto open = [&](const TXmlNode& node) {
    node.AppendOpeningTag(out);
    if (node.owned_.empty()) {
      out.append(node.Text);
      close_tag(node);
      return false;
    }
    out.append(u"\r\n");
    return true;
  };

  struct Frame {
    const TXmlNode* node;
    size_t next;
  };
  if (!open(*this)) return;
  std::vector<Frame> stack{{this, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.node->owned_.size()) {
      const TXmlNode& child = *top.node->owned_[top.next++];
      if (open(child))
        stack.push_back({&child, 0});
      else
        out.append(u"\r\n");
    } else {
      out.append(top.node->Indent());
      close_tag(*top.node);
      stack.pop_back();
      if (!stack.empty()) out.append(u"\r\n");
    }
  }
}

// ---- TXmlWalker ----

TXmlWalker::TXmlWalker() : document_(std::make_unique<TXmlNode>()) {}

void TXmlWalker::Clear() { document_->FreeChildren(); }

bool TXmlWalker::LoadFromFile(const std::string& file_name) {
  FileName = file_name;
  Clear();
  LoadErrno = 0;
  std::string bytes;
  switch (ReadRegularFile(AnsiToUtf8(file_name), MaxFileBytes, bytes, LoadErrno)) {
    case TFileReadResult::Read: LoadError = TLoadError::None; break;
    case TFileReadResult::Unreadable: LoadError = TLoadError::Unreadable; break;
    case TFileReadResult::NotRegular: LoadError = TLoadError::NotRegular; break;
    case TFileReadResult::TooLarge: LoadError = TLoadError::TooLarge; break;
  }
  if (LoadError != TLoadError::None) return false;
  size_t zero = bytes.find('\0');
  if (zero != std::string::npos) bytes.resize(zero);
  if (Parse(AnsiToWide(bytes))) return true;
  LoadError = TLoadError::Malformed;
  return false;
}

bool TXmlWalker::SaveToFile(const std::string& file_name) const {
  return Save(file_name, false);
}

bool TXmlWalker::SaveToNewFile(const std::string& file_name) const {
  return Save(file_name, true);
}

bool TXmlWalker::Save(const std::string& file_name, bool create_new) const {
  const std::string bytes = WideToAnsi(document_->ToXml());
  const std::string path = AnsiToUtf8(file_name);
  if (path.empty()) return false;
  size_t slash = path.find_last_of(kPathSeparators);
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash)))
    return false;
  return WriteRegularFile(path, bytes, create_new);
}

std::vector<std::string> TXmlWalker::Tokenize(std::string_view text) {
  // Byte search is safe on GB18030 text: "<" and ">" are never a later byte of a
  // multi-byte character.
  std::vector<std::string> tags;
  size_t pos = 0;
  for (;;) {
    size_t open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('>', open);
    if (close == std::string_view::npos) break;
    tags.emplace_back(text.substr(open, close - open + 1));
    pos = close + 1;
  }
  return tags;
}

std::u16string TXmlWalker::TagName(std::u16string_view tag) {
  size_t blank = tag.find(u' ');
  if (blank != std::u16string_view::npos)
    return blank == 0 ? std::u16string() : std::u16string(tag.substr(1, blank - 1));
  if (tag.find(u"/>") != std::u16string_view::npos)
    return tag.size() < 3 ? std::u16string() : std::u16string(tag.substr(1, tag.size() - 3));
  return tag.size() < 2 ? std::u16string() : std::u16string(tag.substr(1, tag.size() - 2));
}

bool TXmlWalker::Parse(std::u16string_view text) {
  const std::string t = ReplaceAll(ReplaceAll(WideToAnsi(text), "\r", ""), "\n", "");
  const std::vector<std::string> tags = Tokenize(t);
  Clear();
  if (ParseTags(t, tags)) return true;
  Clear();
  return false;
}

// `t` is consumed from the front by moving `offset` past each tag found. A tag is
// looked up again by its text from there, so it may be found earlier than where
// Tokenize saw it (inside a comment, say); the text taken for elements follows that.
bool TXmlWalker::ParseTags(const std::string& t, const std::vector<std::string>& tags) {
  size_t offset = 0;
  size_t first = 0;
  if (!tags.empty() && tags[0].starts_with("<?")) {
    document_->ParseTag(AnsiToWide(tags[0]));
    offset = t.find(tags[0]) + tags[0].size();
    first = 1;
  }
  TXmlNode* current = document_.get();
  for (size_t i = first; i < tags.size(); ++i) {
    const std::string& tag = tags[i];
    if (current == nullptr) return false;  // a tag after the document node was closed
    if (tag.starts_with("<!")) {
      current->Text = AnsiToWide(tag);
      continue;
    }
    size_t p = t.find(tag, offset);
    if (p == std::string::npos) return false;
    if (tag.starts_with("</")) {
      current->Text = AnsiToWide(TrimControls(std::string_view(t).substr(offset, p - offset)));
      current = current->Parent();
    } else {
      if (current->Depth() >= kMaxDepth) return false;
      const std::u16string wide_tag = AnsiToWide(tag);
      TXmlNode* child = current->AddChild(TagName(wide_tag));
      child->ParseTag(wide_tag);
      if (!tag.ends_with("/>")) current = child;
    }
    offset = p + tag.size();
  }
  return true;
}

TXmlNode* TXmlWalker::FindNode(std::u16string_view path) const {
  std::vector<std::u16string_view> parts;
  if (!path.empty()) {
    size_t start = 0;
    for (;;) {
      size_t slash = path.find(u'/', start);
      if (slash == std::u16string_view::npos) {
        if (start < path.size()) parts.push_back(path.substr(start));
        break;
      }
      parts.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
  }
  TXmlNode* node = document_.get();
  for (size_t i = 2; i < parts.size() && node != nullptr; ++i) node = node->FindChild(parts[i]);
  return node;
}

std::u16string TXmlWalker::GetText(std::u16string_view path) const {
  TXmlNode* node = FindNode(path);
  return node ? node->GetText() : std::u16string();
}

std::u16string TXmlWalker::GetTextDef(std::u16string_view path,
                                      std::u16string_view default_value) const {
  std::u16string s = GetText(path);
  return s.empty() ? std::u16string(default_value) : s;
}

}  // namespace castavel
