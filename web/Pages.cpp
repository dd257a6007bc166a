// The directory page of every item and the index page of the whole tree.
#include <filesystem>

#include "platform/TextCodec.h"
#include "web/Vantoril.h"

namespace castavel {

// A count of zero or less gives an empty string.
std::string TLinuxItem::RepeatText(int32_t count, std::string_view text) {
  std::string out;
  for (int32_t i = 0; i < count; ++i) out.append(text);
  return out;
}

// Writes one line for this item, indented by Depth copies of "|&nbsp;", then recurses into
// Children in order, so the subtree is listed depth-first. The link is Linux.Prefix plus Path
// without its first two characters; a Path of two characters or fewer links to the bare prefix.
std::string TLinuxItem::BuildListing() const {
  std::string listing = "      " + RepeatText(Depth, "|&nbsp;") + "|- <a href=\"" +
                        Linux.Prefix + (Path.size() > 2 ? Path.substr(2) : std::string()) +
                        "\">" + Name + "</a><br />\r\n";
  for (int32_t i = 0; i < Children.Count(); ++i)
    listing += static_cast<const TLinuxItem*>(Children.Items(i))->BuildListing();
  return listing;
}

// Writes a whole HTML page listing the subtree of listed. index_variant titles the page "/"
// instead of Path and selects a few alternative style lines.
void TLinuxItem::WritePage(TResponse& response, bool index_variant,
                           const TLinuxItem& listed) const {
  const std::string& charset = Linux.Home.Charset;
  response.SetContentType("text/html; charset=" + charset);
  response.WriteLine("<!DOCTYPE html>");
  response.WriteLine("<html lang=\"zh-CN\">");
  response.WriteLine("  <head>");
  response.WriteLine("    <meta charset=\"" + charset + "\" />");
  response.WriteLine("    <title>" + Name + "</title>");
  response.WriteLine("    <style type=\"text/css\">");
  response.WriteLine(index_variant
      ? "      html, body{text-align: left; font-family: \"Courier New\", Tahoma; font-size: 14px;}"
      : "      html, body{text-align: left; font-family: \"Courier New\",Tahoma; font-size: 14px;}");
  response.WriteLine("      h1 {font-size:24px;  height: 32px; line-height: 32px;}");
  response.WriteLine("      .box_title{width: 780px; border-bottom: solid 2px gray;}");
  response.WriteLine("      .box{padding: 10px; width: 780px; font-size: 14px; line-height: 21px;}");
  response.WriteLine(index_variant ? "      a{ color: #3366CC; text-decoration: none; }"
                                   : "      a { color: #3366CC; text-decoration: none; }");
  response.WriteLine(index_variant ? "      a:link, a:visited{ color:  #3366CC; }"
                                   : "      a:link, a:visited{ color: #3366CC; }");
  response.WriteLine("      a:hover{ color: red; text-decoration: none; }");
  response.WriteLine("    </style>");
  response.WriteLine("  </head>");
  response.WriteLine("  <body>");
  response.WriteLine("    <h1 class=\"box_title\">&nbsp; Index Of \"" +
                     (index_variant ? std::string("/") : Path) + "\"</h1>");
  response.WriteLine("    <div class=\"box\">");
  response.WriteLine(listed.BuildListing());
  response.WriteLine("    </div>");
  response.WriteLine("  </body>");
  response.WriteLine("</html>");
  response.WriteLine("");
}

// A directory page lists this item's own subtree under its own path.
void TLinuxItem::DoGet(TRequest&, TResponse& response) { WritePage(response, false, *this); }

// The base Initialize runs first, then the home and dbase folders are created under DataPath.
void TLinuxHome::Initialize() {
  TLinuxItem::Initialize();
  const std::string& data = Linux.DataPath;
  // Without a configured data path the names would land in the file-system root.
  if (data.empty()) return;
  for (const char* sub : {"/home", "/dbase"}) {
    // Passing an error_code makes create_directories report failure there instead of throwing. An
    // existing folder or a failed create leaves Initialize quiet.
    std::error_code ignored;
    std::filesystem::create_directories(AnsiToUtf8(data + sub), ignored);
  }
}

// The index page lists the whole tree from Linux.Root, whichever item serves it.
void TLinuxHome::DoGet(TRequest&, TResponse& response) { WritePage(response, true, *Linux.Root); }

}  // namespace castavel
