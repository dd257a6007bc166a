// One DirectShow filter graph playing one url: built by RenderFile, its events
// posted to the owner window as a message, its video (when it has any) shown in a
// child window of the owner.
//
// Owns its COM interfaces; the caller's thread must have COM initialised for the
// graph's whole life. Main thread only.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <memory>
#include <string>
#include <vector>

namespace castavel {

struct TGraphEvent {
  long Code = 0;  // EC_COMPLETE, EC_ERRORABORT, ...
  LONG_PTR Param1 = 0;
};

class TDirectShowGraph {
 public:
  // Builds the graph for url and gives its video, if any, to owner; the graph's
  // events are announced by posting notify_message to owner. nullptr with *error
  // set when the url cannot be rendered.
  static std::unique_ptr<TDirectShowGraph> Open(const std::wstring& url, HWND owner,
                                                UINT notify_message, std::wstring* error);
  // Stops the graph and takes its video window away from the owner.
  ~TDirectShowGraph();
  TDirectShowGraph(const TDirectShowGraph&) = delete;
  TDirectShowGraph& operator=(const TDirectShowGraph&) = delete;

  bool Run(std::wstring* error);
  bool Pause(std::wstring* error);
  // Every event pending now, in order.
  std::vector<TGraphEvent> TakeEvents();
  // Fits the video to the owner's client area.
  void FitVideo(const RECT& area);

 private:
  TDirectShowGraph() = default;

  Microsoft::WRL::ComPtr<IGraphBuilder> graph_;
  Microsoft::WRL::ComPtr<IMediaControl> control_;
  Microsoft::WRL::ComPtr<IMediaEventEx> events_;
  Microsoft::WRL::ComPtr<IVideoWindow> video_;  // null when the url has no video
};

// "what: 0x80040216 (text)" for a failed DirectShow call.
std::wstring DescribeResult(const wchar_t* what, HRESULT result);

}  // namespace castavel
