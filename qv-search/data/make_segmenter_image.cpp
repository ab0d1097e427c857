// Run by the build: make_segmenter_image DATA_TEXT IMAGE. Reads the converted
// jieba data and writes the segmenter dictionary's image, which the program
// carries and reads in place. Exit 0, or 1 with a message on standard error.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "qv-search/segmenter_dictionary.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_segmenter_image DATA_TEXT IMAGE\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "make_segmenter_image: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string error;
  auto image = qv::search::make_segmenter_image(text, error);
  if (!image) {
    std::fprintf(stderr, "make_segmenter_image: %s: damaged data (%s)\n", argv[1], error.c_str());
    return 1;
  }
  // Written whole under another name, then renamed: an interrupted build
  // leaves no half image that looks finished.
  const std::string temp = std::string(argv[2]) + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(image->data(), static_cast<std::streamsize>(image->size()));
    out.flush();
    if (!out) {
      std::fprintf(stderr, "make_segmenter_image: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "make_segmenter_image: cannot rename %s\n", temp.c_str());
    return 1;
  }
  return 0;
}
