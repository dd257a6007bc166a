// The small XML engine behind home.xml: TXmlNode is an element (or the invisible
// document node) with its attributes, encoded text and children; TXmlWalker owns a
// document node, turns XML text into a tree, loads and saves files in the 8-bit
// code page (GB18030) and answers path queries such as "//home/server/index".
//
// Ownership: a walker owns its document node, every node owns its children (made
// only through AddChild) and frees them with FreeChildren or its destructor. The
// Children table holds borrowed pointers for ordered lookup.
//
// Threads: none of this is thread safe. A document is built or loaded on one thread;
// once complete it may be read from several threads if nobody changes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/UHash.h"
#include "config/URoot.h"

namespace castavel {

class TXmlNode {
 public:
  // The declaration a new document is written with.
  static constexpr std::u16string_view kDefaultDeclaration =
      u"<?xml version=\"1.0\" encoding=\"GB2312\"?>";

  // A document node: no parent, empty name, the default declaration as TagText.
  TXmlNode();
  ~TXmlNode();
  TXmlNode(const TXmlNode&) = delete;
  TXmlNode& operator=(const TXmlNode&) = delete;

  // A new element named `name`, last in this node's children and owned by this node.
  TXmlNode* AddChild(std::u16string_view name);
  // Frees every descendant and empties Children.
  void FreeChildren();
  // The first child whose name equals `name` exactly; nullptr when none does.
  TXmlNode* FindChild(std::u16string_view name) const;

  // The stored value of the first attribute whose name matches without regard to
  // ASCII letter case; "" when absent. Values are neither encoded nor decoded.
  std::u16string GetAttribute(std::u16string_view name) const;
  // Replaces the first match in place (with `name` as written here) or appends;
  // an empty value removes the first match.
  void SetAttribute(std::u16string_view name, std::u16string_view value);

  std::u16string GetText() const { return Unescape(Text); }
  void SetText(std::u16string_view value) { Text = Escape(value); }

  // Takes the attributes from a whole opening tag such as <x a="1" b="2"/>. On the
  // document node only TagText changes (it is then the declaration).
  void ParseTag(std::u16string_view tag);

  // The element as XML text, children indented by two more blanks, lines joined by
  // CR LF; for the document node the declaration line and every top-level element,
  // each line ended by CR LF.
  std::u16string ToXml() const;

  static std::u16string Escape(std::u16string_view value);
  static std::u16string Unescape(std::u16string_view value);

  TXmlNode* Parent() const { return parent_; }
  const std::u16string& Key() const { return key_; }
  const std::u16string& NodeName() const { return node_name_; }
  const TXmlHash& Children() const { return children_; }
  bool IsDocument() const { return parent_ == nullptr; }
  // 0 for the document node, 1 for a top-level element, and so on.
  int Depth() const { return depth_; }
  // Parent's path + "/" + name; "/" for the document node.
  std::u16string Path() const;
  // Written before the element's tags: two blanks per level below the top-level elements.
  std::u16string Indent() const;

  std::u16string Text;     // element text, encoded (see Escape)
  std::u16string TagText;  // opening tag it was parsed from; the declaration on the document node
  TNameValueList Attributes{'=', "\r\n"};  // 8-bit "name=value" entries

 private:
  TXmlNode(TXmlNode* parent, std::u16string_view name);
  void AppendXml(std::u16string& out) const;
  void AppendOpeningTag(std::u16string& out) const;

  TXmlNode* parent_ = nullptr;  // not owned
  std::u16string key_;
  std::u16string node_name_;
  int depth_ = 0;
  TXmlHash children_;                               // document order; values borrowed from owned_
  std::vector<std::unique_ptr<TXmlNode>> owned_;    // the children, same order
};

class TXmlWalker : public TRoot {
 public:
  // Opening tags nested deeper than this make Parse fail: a bound on the work and
  // memory a hostile file can cost.
  static constexpr int kMaxDepth = 256;

  TXmlWalker();

  TXmlNode& Document() { return *document_; }
  const TXmlNode& Document() const { return *document_; }

  // Removes every element; the declaration, text and attributes of the document node stay.
  void Clear();

  enum class TLoadError { None, Unreadable, NotRegular, TooLarge, Malformed };

  // Reads an 8-bit file (up to its first zero byte) and parses it. False
  // when the file cannot be read, is larger than MaxFileBytes or the parse fails;
  // the document is then empty and LoadError (with LoadErrno) says why.
  // `file_name` is 8-bit text too.
  bool LoadFromFile(const std::string& file_name);
  // Writes the document as 8-bit text, creating missing directories first.
  // False on any failure (errno says why); the document is left as it is.
  bool SaveToFile(const std::string& file_name) const;
  // As SaveToFile, but only as a new regular file: nothing is written where any
  // entry of that name exists, a dangling symbolic link included.
  bool SaveToNewFile(const std::string& file_name) const;

  // Replaces the document's elements with the tree read from `text`. Forgiving:
  // closing tags are not matched by name, line breaks vanish, text before or
  // between child elements is dropped and comments become text. Fails (false, no
  // elements) only on a tag after the document node was closed or nesting deeper
  // than kMaxDepth.
  bool Parse(std::u16string_view text);

  // Every "<...>" of `text` in order, text outside tags left out; a "<" without a
  // later ">" ends the list.
  static std::vector<std::string> Tokenize(std::string_view text);
  // The element name of an opening or self-closing tag.
  static std::u16string TagName(std::u16string_view tag);

  // "//a/b/c": the first "a" at the top level, its first child "b", and so on. The
  // first two parts are dropped unread; with nothing left, the document node.
  // nullptr when a part is not found.
  TXmlNode* FindNode(std::u16string_view path) const;
  // Decoded text of the node found; "" when there is none.
  std::u16string GetText(std::u16string_view path) const;
  // As GetText, with `default_value` for a missing node or an empty text.
  std::u16string GetTextDef(std::u16string_view path, std::u16string_view default_value) const;

  std::string FileName;  // the name last given to LoadFromFile
  size_t MaxFileBytes = SIZE_MAX;  // LoadFromFile refuses larger files
  TLoadError LoadError = TLoadError::None;  // of the last LoadFromFile
  int LoadErrno = 0;                        // with TLoadError::Unreadable

 private:
  bool Save(const std::string& file_name, bool create_new) const;
  bool ParseTags(const std::string& text, const std::vector<std::string>& tags);

  std::unique_ptr<TXmlNode> document_;
};

}  // namespace castavel
