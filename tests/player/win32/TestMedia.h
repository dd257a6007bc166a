// Media for Lumivex.exe's tests, made by the tests: a tone as a WAV file, and an
// AVI of uncompressed RGB frames with the tone beside them, which DirectShow plays
// without any codec.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

namespace castavel::playertest {

class TBytes {
 public:
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void FourCc(const char* code) { Raw(code, 4); }
  void Raw(const void* data, size_t size) { text_.append(static_cast<const char*>(data), size); }
  // Starts a chunk ("RIFF" and "LIST" take a form type too); End() fills in its size.
  size_t Begin(const char* id, const char* form = nullptr) {
    FourCc(id);
    size_t at = text_.size();
    U32(0);
    if (form != nullptr) FourCc(form);
    return at;
  }
  void End(size_t at) {
    uint32_t size = static_cast<uint32_t>(text_.size() - at - 4);
    text_.replace(at, 4, reinterpret_cast<const char*>(&size), 4);
    if (size % 2 != 0) text_.push_back('\0');
  }
  size_t Size() const { return text_.size(); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

inline constexpr uint32_t kToneRate = 8000;  // mono 16-bit PCM

inline void AppendTone(TBytes& out, uint32_t first, uint32_t count) {
  for (uint32_t i = first; i < first + count; ++i)
    out.U16(static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(i * 2 * 3.141592653589793 * 440 / kToneRate))));
}

inline void AppendPcmFormat(TBytes& out) {
  out.U16(1);  // PCM
  out.U16(1);  // mono
  out.U32(kToneRate);
  out.U32(kToneRate * 2);
  out.U16(2);
  out.U16(16);
}

// `seconds` of a 440 Hz tone.
inline std::string Wav(double seconds) {
  uint32_t samples = static_cast<uint32_t>(kToneRate * seconds);
  TBytes out;
  size_t riff = out.Begin("RIFF", "WAVE");
  size_t format = out.Begin("fmt ");
  AppendPcmFormat(out);
  out.End(format);
  size_t data = out.Begin("data");
  AppendTone(out, 0, samples);
  out.End(data);
  out.End(riff);
  return out.Text();
}

// `seconds` of 64 x 48 frames at 10 per second, each a shade lighter, with the tone.
inline std::string Avi(int seconds) {
  constexpr uint32_t kWidth = 64, kHeight = 48, kFps = 10;
  constexpr uint32_t kFrameBytes = kWidth * kHeight * 3;
  constexpr uint32_t kSamplesPerFrame = kToneRate / kFps;
  const uint32_t frames = static_cast<uint32_t>(seconds) * kFps;

  TBytes out;
  size_t riff = out.Begin("RIFF", "AVI ");
  size_t header_list = out.Begin("LIST", "hdrl");
  size_t main_header = out.Begin("avih");
  out.U32(1000000 / kFps);  // microseconds per frame
  out.U32(kFrameBytes * kFps + kToneRate * 2);
  out.U32(0);
  out.U32(0x10);  // AVIF_HASINDEX
  out.U32(frames);
  out.U32(0);
  out.U32(2);  // streams
  out.U32(kFrameBytes);
  out.U32(kWidth);
  out.U32(kHeight);
  for (int i = 0; i < 4; ++i) out.U32(0);
  out.End(main_header);

  auto stream_header = [&out](const char* type, const char* handler, uint32_t scale,
                              uint32_t rate, uint32_t length, uint32_t buffer,
                              uint32_t sample_size, uint16_t width, uint16_t height) {
    size_t at = out.Begin("strh");
    out.FourCc(type);
    out.Raw(handler, 4);
    out.U32(0);  // flags
    out.U32(0);  // priority, language
    out.U32(0);  // initial frames
    out.U32(scale);
    out.U32(rate);
    out.U32(0);  // start
    out.U32(length);
    out.U32(buffer);
    out.U32(0xFFFFFFFF);  // quality: default
    out.U32(sample_size);
    out.U16(0);
    out.U16(0);
    out.U16(width);
    out.U16(height);
    out.End(at);
  };
  size_t video_list = out.Begin("LIST", "strl");
  stream_header("vids", "DIB ", 1, kFps, frames, kFrameBytes, 0, kWidth, kHeight);
  size_t video_format = out.Begin("strf");
  out.U32(40);  // BITMAPINFOHEADER
  out.U32(kWidth);
  out.U32(kHeight);
  out.U16(1);
  out.U16(24);
  out.U32(0);  // BI_RGB
  out.U32(kFrameBytes);
  for (int i = 0; i < 4; ++i) out.U32(0);
  out.End(video_format);
  out.End(video_list);
  size_t audio_list = out.Begin("LIST", "strl");
  stream_header("auds", "\0\0\0\0", 2, kToneRate * 2, frames * kSamplesPerFrame,
                kSamplesPerFrame * 2, 2, 0, 0);
  size_t audio_format = out.Begin("strf");
  AppendPcmFormat(out);
  out.End(audio_format);
  out.End(audio_list);
  out.End(header_list);

  TBytes index;
  size_t movie = out.Begin("LIST", "movi");
  size_t movie_data = movie + 4;  // offsets count from the "movi" form type
  for (uint32_t frame = 0; frame < frames; ++frame) {
    size_t at = out.Begin("00db");
    std::string pixels(kFrameBytes, static_cast<char>(frame * 255 / frames));
    out.Raw(pixels.data(), pixels.size());
    out.End(at);
    index.FourCc("00db");
    index.U32(0x10);  // key frame
    index.U32(static_cast<uint32_t>(at - 4 - movie_data));
    index.U32(kFrameBytes);
    at = out.Begin("01wb");
    AppendTone(out, frame * kSamplesPerFrame, kSamplesPerFrame);
    out.End(at);
    index.FourCc("01wb");
    index.U32(0x10);
    index.U32(static_cast<uint32_t>(at - 4 - movie_data));
    index.U32(kSamplesPerFrame * 2);
  }
  out.End(movie);
  size_t index_chunk = out.Begin("idx1");
  out.Raw(index.Text().data(), index.Size());
  out.End(index_chunk);
  out.End(riff);
  return out.Text();
}

}  // namespace castavel::playertest
