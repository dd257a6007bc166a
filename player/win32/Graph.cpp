/*
 * Builds and drives one DirectShow filter graph. Open creates the graph manager, renders the url
 * and queries the control and event interfaces, plus the video window when a video renderer
 * accepts the owner. Run, Pause and TakeEvents then work through those interfaces, and the
 * destructor detaches them from the owner again. DescribeResult turns each failed call into text.
 */
#include "player/win32/Graph.h"

#include <cwchar>

namespace castavel {
namespace {

// control.h names no uuids for its interfaces, so ComPtr::As cannot be used.
template <typename T>
HRESULT Query(IUnknown* from, REFIID id, Microsoft::WRL::ComPtr<T>& to) {
  // ReleaseAndGetAddressOf drops whatever the pointer held, so a reused ComPtr does not leak its
  // old interface.
  return from->QueryInterface(id, reinterpret_cast<void**>(to.ReleaseAndGetAddressOf()));
}

}  // namespace

std::wstring DescribeResult(const wchar_t* what, HRESULT result) {
  wchar_t code[16];
  // 16 wide characters hold "0x", eight hex digits and the terminator, as in L"0x80040216".
  std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(result));
  std::wstring text = std::wstring(what) + L": " + code;
  wchar_t* message = nullptr;
  // With ALLOCATE_BUFFER the system allocates message and n counts its characters without a
  // terminator. The trailing line breaks are stripped before the text goes into parentheses.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (n > 0 && message != nullptr) {
    std::wstring detail(message, n);
    while (!detail.empty() && (detail.back() == L'\n' || detail.back() == L'\r')) detail.pop_back();
    text += L" (" + detail + L")";
  }
  if (message != nullptr) LocalFree(message);
  return text;
}

std::unique_ptr<TDirectShowGraph> TDirectShowGraph::Open(const std::wstring& url, HWND owner,
                                                         UINT notify_message, std::wstring* error) {
  std::unique_ptr<TDirectShowGraph> graph(new TDirectShowGraph);
  HRESULT result = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_PPV_ARGS(&graph->graph_));
  if (FAILED(result)) {
    *error = DescribeResult(L"no DirectShow filter graph", result);
    return nullptr;
  }
  result = graph->graph_->RenderFile(url.c_str(), nullptr);
  // VFW_S_PARTIAL_RENDER and the like still play what could be rendered.
  if (FAILED(result)) {
    *error = DescribeResult(L"cannot render", result);
    return nullptr;
  }
  // The || stops at the first failed query, so result holds that query's code.
  if (FAILED(result = Query(graph->graph_.Get(), IID_IMediaControl, graph->control_)) ||
      FAILED(result = Query(graph->graph_.Get(), IID_IMediaEventEx, graph->events_))) {
    *error = DescribeResult(L"incomplete filter graph", result);
    return nullptr;
  }
  // Events are announced by posting notify_message to owner; the owner then drains them with
  // TakeEvents.
  graph->events_->SetNotifyWindow(reinterpret_cast<OAHWND>(owner), notify_message, 0);

  // The graph manager always offers IVideoWindow; only a graph with a video
  // renderer accepts an owner.
  Microsoft::WRL::ComPtr<IVideoWindow> video;
  if (SUCCEEDED(Query(graph->graph_.Get(), IID_IVideoWindow, video)) &&
      SUCCEEDED(video->put_Owner(reinterpret_cast<OAHWND>(owner)))) {
    video->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    video->put_MessageDrain(reinterpret_cast<OAHWND>(owner));
    graph->video_ = video;
    RECT area {};
    GetClientRect(owner, &area);
    // The child window is fitted to the owner's client area before it is made visible.
    graph->FitVideo(area);
    video->put_Visible(OATRUE);
  }
  return graph;
}

TDirectShowGraph::~TDirectShowGraph() {
  if (control_) control_->Stop();
  if (events_) events_->SetNotifyWindow(0, 0, 0);
  if (video_) {
    video_->put_Visible(OAFALSE);
    video_->put_MessageDrain(0);
    video_->put_Owner(0);
  }
}

bool TDirectShowGraph::Run(std::wstring* error) {
  HRESULT result = control_->Run();
  if (FAILED(result)) {
    *error = DescribeResult(L"cannot play", result);
    return false;
  }
  return true;
}

bool TDirectShowGraph::Pause(std::wstring* error) {
  HRESULT result = control_->Pause();
  if (FAILED(result)) {
    *error = DescribeResult(L"cannot pause", result);
    return false;
  }
  return true;
}

std::vector<TGraphEvent> TDirectShowGraph::TakeEvents() {
  std::vector<TGraphEvent> taken;
  long code = 0;
  LONG_PTR param1 = 0, param2 = 0;
  // A zero timeout makes GetEvent return at once when nothing is pending, so the loop drains the
  // queue without blocking. Each event's parameters are freed after Param1 is copied.
  while (events_->GetEvent(&code, &param1, &param2, 0) == S_OK) {
    taken.push_back({code, param1});
    events_->FreeEventParams(code, param1, param2);
  }
  return taken;
}

void TDirectShowGraph::FitVideo(const RECT& area) {
  if (!video_) return;
  // For example, a client area of 0, 0, 1920, 1080 gives position 0, 0 and size 1920 by 1080.
  video_->SetWindowPosition(area.left, area.top, area.right - area.left, area.bottom - area.top);
}

}  // namespace castavel
