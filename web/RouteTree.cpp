// The route tree: items, path resolution and dispatch.
#include "platform/TextCodec.h"
#include "web/Vantoril.h"

namespace castavel {
namespace {

// A failing Finalize must not stop the rest of the tree from being freed.
void FinalizeQuietly(TLinuxItem& item) {
  try {
    item.Finalize();
  } catch (...) {
  }
}

}  // namespace

// ---- TLinux ----

TLinux::TLinux(THome& home) : Home(home) {
  DataPath = WideToAnsi(home.Config->GetText(u"//home/linux/quellan"));
  Root = std::make_unique<TLinuxItem>(*this, 0, "/");
  Root->Initialize();
  Root->Name = "/";
  Values.SetValue("Server.StartAt", FormatNow("yyyy-MM-dd HH:nn:ss"));
}

TLinux::~TLinux() {
  if (Root) FinalizeQuietly(*Root);
  Root.reset();
}

void TLinux::SetPrefix(std::string_view prefix) {
  Prefix = std::string(prefix);
  if (Prefix.empty() || Prefix.back() != '/') Prefix += '/';
  PrefixBare = Prefix.substr(0, Prefix.size() - 1);
}

void TLinux::SetValue(std::string_view name, std::string_view value) { Values.SetValue(name, value); }

bool TLinux::Dispatch(uint8_t kind, TRequest& request, TResponse& response) {
  std::string_view path = request.Path;
  std::string_view bare = path;
  if (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
  // A malformed request has no path; under the prefix "/" it would otherwise look like the bare prefix.
  if (kind != 3 && bare == PrefixBare) {
    response.Redirect(Prefix + "index.do");
    return true;
  }
  TLinuxItem* target = Root->Resolve(TLinuxItem::RestOfPath(path));
  try {
    switch (kind) {
      case 0:
        target->DoGet(request, response);
        break;
      case 1:
        target->DoPost(request, response);
        break;
      case 2:
        response.WriteLine("");
        break;
      case 3: {
        // Unknown methods are "not implemented"; an empty or broken request line is a bad request.
        response.Status = IsWellFormedRequestLine(request.RequestLine) ? 501 : 400;
        response.WriteLine("ERROR: 505");
        break;
      }
      default:
        break;
    }
  } catch (...) {
    response.Status = 500;
    response.WriteLine("ERROR: 505");
  }
  return true;
}

bool TLinux::IsWellFormedRequestLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return false;
  std::string_view rest = line.substr(first + 1);
  size_t second = rest.find(' ');
  if (second == std::string_view::npos || second == 0) return false;
  std::string_view version = rest.substr(second + 1);
  return version.size() > 5 && version.starts_with("HTTP/") &&
         version.find(' ') == std::string_view::npos;
}

// ---- TLinuxItem ----

TLinuxItem::TLinuxItem(TLinux& owner, int32_t depth, std::string path)
    : Path(std::move(path)), Depth(depth), Linux(owner) {}

// Finalize is called by whoever frees the item, before its destructor starts: from
// inside the destructor the override of a subclass would no longer be reached.
TLinuxItem::~TLinuxItem() { FreeChildren(); }

void TLinuxItem::AttachChild(std::string_view name, std::unique_ptr<TLinuxItem> child) {
  if (name.empty()) return;
  Children.Add(name, child.get());
  owned_children_.push_back(std::move(child));
}

void TLinuxItem::FreeChildren() {
  Children.Clear();
  std::vector<std::unique_ptr<TLinuxItem>> children = std::move(owned_children_);
  owned_children_.clear();
  for (auto& child : children) {
    FinalizeQuietly(*child);
    child.reset();
  }
}

TLinuxItem* TLinuxItem::FindChild(std::string_view name) const {
  return static_cast<TLinuxItem*>(Children.Get(name));
}

std::string TLinuxItem::FirstSegment(std::string_view s) {
  if (s.empty()) return "/";
  size_t end = s.find('/', 1);
  return std::string(s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
}

std::string TLinuxItem::RestOfPath(std::string_view s) {
  if (s.empty()) return {};
  size_t p = s.find('/', 1);
  return p == std::string_view::npos ? std::string() : std::string(s.substr(p));
}

TLinuxItem* TLinuxItem::Resolve(std::string_view path) {
  TLinuxItem* item = this;
  std::string rest(path);
  for (;;) {
    std::string segment = FirstSegment(rest);
    if (segment.empty()) segment = "/";
    TLinuxItem* child = item->FindChild(segment);
    if (child == nullptr) return item;
    item = child;
    rest = RestOfPath(rest);
  }
}

}  // namespace castavel
