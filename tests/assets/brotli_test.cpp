// Brotli round trips across sizes, qualities and size hints, and inputs that are not one whole
// Brotli stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>

#include "assets/brotli.hpp"

namespace ot::assets {
namespace {

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string random_bytes(std::size_t n) {
  std::mt19937 engine(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(engine());
  return out;
}

std::string text(std::size_t n) {
  std::string out;
  while (out.size() < n) out += "function fit(term) { return term.cols * term.rows; }\n";
  out.resize(n);
  return out;
}

TEST(Brotli, RoundTrips) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  const std::string inputs[] = {
      "",
      "x",
      every_byte,
      text(100'000),
      random_bytes(300'000),  // incompressible, and past the decoder's first output chunk
  };
  for (const auto& input : inputs) {
    for (const int quality : {0, 5, 11}) {
      const std::string packed = brotli_compress(input, quality);
      // Hints: none, far too small, exact, larger than needed.
      for (const std::size_t hint :
           {std::size_t{0}, std::size_t{1}, input.size(), input.size() * 3 + 10}) {
        SCOPED_TRACE(testing::Message()
                     << "size " << input.size() << " quality " << quality << " hint " << hint);
        const auto back = brotli_decompress(bytes_of(packed), hint);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_TRUE(*back == input);
      }
    }
  }
  EXPECT_LT(brotli_compress(text(100'000)).size(), 2'000u);  // quality 11 really compresses
}

TEST(Brotli, InputThatIsNotOneWholeStreamIsAnError) {
  const std::string packed = brotli_compress(text(50'000));
  const std::string cases[] = {
      "",                                   // no stream at all
      packed.substr(0, packed.size() / 2),  // cut short
      packed + "x",                         // stray byte after the end
      packed + packed,                      // two streams
      std::string(64, '\xff'),              // not Brotli
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(input.size());
    const auto back = brotli_decompress(bytes_of(input));
    ASSERT_FALSE(back.has_value());
    EXPECT_FALSE(back.error().empty());
  }
}

}  // namespace
}  // namespace ot::assets
