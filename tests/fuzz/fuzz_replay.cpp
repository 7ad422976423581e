// Runs a libFuzzer-style target without libFuzzer: every file of the corpus folders given on the
// command line, then a fixed number of seeded mutations of each (bytes flipped, cut, repeated),
// so a crash or a broken invariant found once stays found. Exits 0 when every input passed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr int kMutationsPerInput = 200;

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string input, std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 3);
  const auto at = [&](std::size_t size) {
    return size == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, size - 1)(rng);
  };
  switch (kind(rng)) {
    case 0:
      if (!input.empty()) input[at(input.size())] = static_cast<char>(rng());
      break;
    case 1:
      input.resize(at(input.size() + 1));
      break;
    case 2:
      input.insert(at(input.size() + 1), input.substr(at(input.size())));
      break;
    default:
      input.insert(at(input.size() + 1), 1, "\x1b\x07;]"[rng() % 4]);
      break;
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::mt19937 rng(7337);
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string input((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      run(input);
      std::string mutated = input;
      for (int m = 0; m < kMutationsPerInput; ++m) {
        mutated = mutate(mutated, rng);
        run(mutated);
      }
      ++count;
    }
  }
  std::printf("replayed %zu corpus inputs\n", count);
  return count > 0 ? 0 : 1;
}
