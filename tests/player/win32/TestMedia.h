// Media for Lumivex.exe's tests, made by the tests: a tone as a WAV file, and an AVI
// of frames (uncompressed RGB, or motion JPEG) with the tone beside them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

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
    out.U16(static_cast<uint16_t>(
        static_cast<int16_t>(3000 * std::sin(i * 2 * 3.141592653589793 * 440 / kToneRate))));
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

// A baseline JPEG of one flat shade (YCbCr, grey): every 8 x 8 block holds only its
// DC value, so the entropy coder needs no DCT and no AC table beyond end-of-block.
inline std::string FlatJpeg(uint16_t width, uint16_t height, uint8_t shade) {
  // Canonical Huffman codes from the code-length counts of a DHT segment.
  struct TCode {
    uint16_t Bits = 0;
    int Length = 0;
  };
  auto make_codes = [](const uint8_t(&counts)[16], const uint8_t* values, TCode* codes) {
    uint16_t code = 0;
    int k = 0;
    for (int length = 1; length <= 16; ++length, code <<= 1)
      for (int i = 0; i < counts[length - 1]; ++i) codes[values[k++]] = {code++, length};
  };
  static const uint8_t kDcCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  static const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  static const uint8_t kAcCounts[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  static const uint8_t kAcValues[1] = {0x00};  // end of block
  TCode dc[12], ac[1];
  make_codes(kDcCounts, kDcValues, dc);
  make_codes(kAcCounts, kAcValues, ac);

  std::string out;
  auto byte = [&out](int v) { out.push_back(static_cast<char>(v)); };
  auto word = [&byte](int v) {
    byte(v >> 8);
    byte(v & 0xFF);
  };
  word(0xFFD8);
  word(0xFFDB);  // quantisation: all ones
  word(67);
  byte(0);
  for (int i = 0; i < 64; ++i) byte(1);
  word(0xFFC0);
  word(17);
  byte(8);
  word(height);
  word(width);
  byte(3);
  for (int component = 1; component <= 3; ++component) {
    byte(component);
    byte(0x11);
    byte(0);
  }
  auto table = [&](int class_and_id, const uint8_t(&counts)[16], const uint8_t* values, int n) {
    word(0xFFC4);
    word(2 + 1 + 16 + n);
    byte(class_and_id);
    for (uint8_t c : counts) byte(c);
    for (int i = 0; i < n; ++i) byte(values[i]);
  };
  table(0x00, kDcCounts, kDcValues, 12);
  table(0x10, kAcCounts, kAcValues, 1);
  word(0xFFDA);
  word(12);
  byte(3);
  for (int component = 1; component <= 3; ++component) {
    byte(component);
    byte(0x00);
  }
  byte(0);
  byte(63);
  byte(0);

  uint32_t pending = 0;
  int pending_bits = 0;
  auto put = [&](uint32_t bits, int length) {
    for (int i = length - 1; i >= 0; --i) {
      pending = (pending << 1) | ((bits >> i) & 1);
      if (++pending_bits == 8) {
        byte(static_cast<int>(pending));
        if (pending == 0xFF) byte(0);  // stuffing
        pending = 0;
        pending_bits = 0;
      }
    }
  };
  auto block = [&](int diff) {
    int magnitude = diff < 0 ? -diff : diff;
    int category = 0;
    while (magnitude >> category) ++category;
    put(dc[category].Bits, dc[category].Length);
    if (category > 0)
      put(static_cast<uint32_t>(diff < 0 ? diff + (1 << category) - 1 : diff), category);
    put(ac[0].Bits, ac[0].Length);
  };
  int luma = 8 * (shade - 128);  // the DC of a flat block
  for (int i = 0; i < (width / 8) * (height / 8); ++i) {
    block(i == 0 ? luma : 0);
    block(0);  // Cb and Cr: grey
    block(0);
  }
  if (pending_bits > 0) put(0x7F, 8 - pending_bits);  // padded with ones
  word(0xFFD9);
  return out;
}

enum class TAviVideo {
  Rgb,    // uncompressed: DirectShow needs no codec
  Mjpeg,  // motion JPEG: a decoder must be there
};

// `seconds` of 64 x 48 frames at 10 per second, each a shade lighter, with the tone.
inline std::string Avi(int seconds, TAviVideo video = TAviVideo::Rgb) {
  constexpr uint32_t kWidth = 64, kHeight = 48, kFps = 10;
  constexpr uint32_t kFrameBytes = kWidth * kHeight * 3;
  constexpr uint32_t kSamplesPerFrame = kToneRate / kFps;
  const uint32_t frames = static_cast<uint32_t>(seconds) * kFps;
  const bool mjpeg = video == TAviVideo::Mjpeg;
  std::vector<std::string> pictures;
  uint32_t largest = 0;
  for (uint32_t frame = 0; frame < frames; ++frame) {
    auto shade = static_cast<uint8_t>(frame * 255 / frames);
    pictures.push_back(mjpeg ? FlatJpeg(kWidth, kHeight, shade)
                             : std::string(kFrameBytes, static_cast<char>(shade)));
    largest = std::max(largest, static_cast<uint32_t>(pictures.back().size()));
  }
  const char* chunk_id = mjpeg ? "00dc" : "00db";

  TBytes out;
  size_t riff = out.Begin("RIFF", "AVI ");
  size_t header_list = out.Begin("LIST", "hdrl");
  size_t main_header = out.Begin("avih");
  out.U32(1000000 / kFps);  // microseconds per frame
  out.U32(largest * kFps + kToneRate * 2);
  out.U32(0);
  out.U32(0x10);  // AVIF_HASINDEX
  out.U32(frames);
  out.U32(0);
  out.U32(2);  // streams
  out.U32(largest);
  out.U32(kWidth);
  out.U32(kHeight);
  for (int i = 0; i < 4; ++i) out.U32(0);
  out.End(main_header);

  auto stream_header = [&out](const char* type, const char* handler, uint32_t scale, uint32_t rate,
                              uint32_t length, uint32_t buffer, uint32_t sample_size,
                              uint16_t width, uint16_t height) {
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
  stream_header("vids", mjpeg ? "MJPG" : "DIB ", 1, kFps, frames, largest, 0, kWidth, kHeight);
  size_t video_format = out.Begin("strf");
  out.U32(40);  // BITMAPINFOHEADER
  out.U32(kWidth);
  out.U32(kHeight);
  out.U16(1);
  out.U16(24);
  if (mjpeg)
    out.FourCc("MJPG");
  else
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
    size_t at = out.Begin(chunk_id);
    out.Raw(pictures[frame].data(), pictures[frame].size());
    out.End(at);
    index.FourCc(chunk_id);
    index.U32(0x10);  // key frame
    index.U32(static_cast<uint32_t>(at - 4 - movie_data));
    index.U32(static_cast<uint32_t>(pictures[frame].size()));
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
