#pragma once
// The stream host's self-test modes of capture, conversion, encoder resizing and encoding to a
// file: each prints its PASS line on standard output and returns 0, or throws its failure text.

#include <string>

namespace zep {

int testCapture();
int testGpuNv12();
int testResize();
int testEncode(const std::string& path);

}  // namespace zep
