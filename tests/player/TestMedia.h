// Media for the player's end-to-end tests: a short tone as a WAV file, which libmpv
// plays without any codec beyond its own.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

namespace castavel::playertest {

// `seconds` of a 440 Hz tone, 8 kHz mono 16-bit PCM.
inline void WriteWav(const std::string& path, double seconds) {
  const uint32_t rate = 8000;
  const uint32_t samples = static_cast<uint32_t>(rate * seconds);
  const uint32_t data_bytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (uint32_t i = 0; i < samples; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(i * 2 * M_PI * 440 / rate))));
}

}  // namespace castavel::playertest
