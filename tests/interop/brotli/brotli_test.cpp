// Streams made by the brotli program, at each quality and at small and large windows, decode to
// what went in.
#include <random>

#include "core/wire/brotli/decoder.h"
#include "core/wire/brotli/dictionary.h"
#include "tests/support/process.h"
#include "tests/support/result_matchers.h"

namespace kestrune::brotli {
namespace {

using test::Must;

// Encodes seven generated inputs with the brotli command at six quality and window settings, and
// decodes each of the 42 streams in process. The input goes to the program's standard input and
// the stream comes back on its standard output. Three of the generators draw from one random
// engine with a fixed seed, in the order of the table, so moving an entry there changes the inputs
// after it.
std::string Compressed(const std::string& input, int quality, int window) {
  return Must(test::RunProgram(
      {"brotli", "-c", "-q", std::to_string(quality), "-w", std::to_string(window)},
      {.input = input}));
}

// Words of the static dictionary, cased and joined in the ways its transforms know, so that the
// encoder finds most of them there rather than earlier in the text.
std::string DictionaryText(size_t size, std::mt19937& random) {
  static constexpr const char* kJoints[] = {" ",   ", ",    ". ",       "\n",   "=\"",
                                            "\">", " the ", " of ",     "ing ", "(",
                                            "'",   ".com/", "\xc2\xa0", "ly ",  ": "};
  std::string text;
  while (text.size() < size) {
    const int length = 4 + static_cast<int>(random() % 21);
    static constexpr uint8_t kBits[25] = {0, 0, 0, 0, 10, 10, 11, 11, 10, 10, 10, 10, 10,
                                          9, 9, 8, 7, 7,  8,  7,  7,  6,  6,  5,  5};
    // Words of one length lie together, shorter lengths first, so the offset is the sum of length
    // times count. For length 6 it is (4 << 10) + (5 << 10) = 9216, and the pick is one of 1 << 11
    // = 2048 words.
    size_t offset = 0;
    for (int shorter = 4; shorter < length; ++shorter) {
      offset += static_cast<size_t>(shorter) << kBits[shorter];
    }
    const size_t words = size_t{1} << kBits[length];
    std::string word(reinterpret_cast<const char*>(kDictionary) + offset +
                         (random() % words) * static_cast<size_t>(length),
                     static_cast<size_t>(length));
    if (random() % 4 == 0 && !word.empty()) word[0] = static_cast<char>(std::toupper(word[0]));
    if (random() % 9 == 0) {
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    text += word;
    text += kJoints[random() % std::size(kJoints)];
  }
  return text;
}

// Whole words are appended until `size` is reached, so the text may run a little over but never
// ends inside a character.
std::string Utf8Text(size_t size, std::mt19937& random) {
  static constexpr const char* kWords[] = {"Прокси", "сервер",   "東京",  "香港節點", "ĐÀ NẴNG",
                                           "Ελλάδα", "🇯🇵 Tokyo", "ñandú", "Überall",  "서울"};
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
    text += random() % 3 == 0 ? "\n" : " ";
  }
  return text;
}

std::string RandomBytes(size_t size, std::mt19937& random) {
  std::string bytes(size, 0);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Counters of several widths, as in tables of numbers.
std::string Counters(size_t size) {
  std::string bytes;
  for (uint32_t i = 0; bytes.size() < size; ++i) {
    // The product wraps at 32 bits before the shift by 0, 8 or 16. For i = 1 it is 0x9E3779B1,
    // shifted to 0x9E3779, of which the next line keeps two bytes, 79 37 on a little-endian
    // machine.
    const uint32_t value = i * 2654435761u >> (i % 3 * 8);
    bytes.append(reinterpret_cast<const char*>(&value), 1 + i % 4);
  }
  return bytes;
}

TEST(BrotliInterop, WhatTheBrotliProgramMakesDecodes) {
  std::mt19937 random(7);
  const std::pair<const char*, std::string> inputs[] = {
      {"nothing", ""},
      {"one byte", "k"},
      {"dictionary words", DictionaryText(1 << 20, random)},
      {"UTF-8 text", Utf8Text(300'000, random)},
      {"random bytes", RandomBytes(1 << 20, random)},
      {"counters", Counters(400'000)},
      {"one byte repeated", std::string(3 << 20, 'z')},
  };
  const std::pair<int, int> settings[] = {{0, 18}, {1, 10}, {4, 16}, {6, 24}, {9, 12}, {11, 22}};
  for (const auto& [name, input] : inputs) {
    for (const auto& [quality, window] : settings) {
      SCOPED_TRACE(fmt::format("{} at quality {}, window {}", name, quality, window));
      const std::string stream = Compressed(input, quality, window);
      // The limit is exactly the size of the plain text, so output that just fills it must pass.
      const Result<Bytes> plain = Decompress(AsBytes(stream), input.size());
      ASSERT_OK(plain);
      EXPECT_TRUE(AsText(*plain) == input);
      if (!input.empty()) {
        // One byte less must fail. The empty input is left out because 0 - 1 would wrap to the
        // largest size and limit nothing.
        EXPECT_FALSE(Decompress(AsBytes(stream), input.size() - 1));
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::brotli
