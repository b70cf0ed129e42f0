// extract_midi_from_mscx SCORE [OUT.mid] [--measures FIRST-LAST]
#include <iostream>
#include <string>

#include "score.hpp"

int main(int argc, char** argv) {
  std::optional<score::fs::path> score_path, output;
  std::optional<score::MeasureRange> range;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--measures" && i + 1 < argc) {
      const std::string r = argv[++i];
      const auto dash = r.find('-');
      try {
        range = score::MeasureRange{std::stoi(r.substr(0, dash)), std::stoi(r.substr(dash + 1))};
      } catch (const std::exception&) {
        std::cerr << "extract_midi_from_mscx: --measures needs FIRST-LAST\n";
        return 2;
      }
    } else if (!score_path) {
      score_path = a;
    } else if (!output) {
      output = a;
    } else {
      std::cerr << "usage: extract_midi_from_mscx SCORE [OUT.mid] [--measures FIRST-LAST]\n";
      return 2;
    }
  }
  if (!score_path) {
    std::cerr << "usage: extract_midi_from_mscx SCORE [OUT.mid] [--measures FIRST-LAST]\n";
    return 2;
  }
  try {
    std::cout << score::extract_midi_from_mscx(*score_path, output, range).string() << "\n";
    return 0;
  } catch (const std::exception& exc) {
    std::cerr << exc.what() << "\n";
    return 1;
  }
}
