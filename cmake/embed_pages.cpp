// Build tool: compresses every file of the page folder with Brotli and writes a C++ source that
// carries the compressed files, the security policy text, the script digests and the default window
// icon (every PNG of the icon folder, one per size), so that the program reads no page file at run
// time.
//
//   tarnell_embed_pages <out.cpp> <policy.txt> <icon folder> <page folder>
//
// Script digests are taken over the script's text with every CR LF pair turned into LF, so that a
// file stored with Windows line ends gets the digest of the text the browser hashes.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli(const std::string& data) {
  size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string base64(const unsigned char* p, size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = p[i] << 16;
    if (i + 1 < n) v |= p[i + 1] << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < n ? t[(v >> 6) & 63] : '=';
    out += i + 2 < n ? t[v & 63] : '=';
  }
  return out;
}

std::string digest(std::string text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(lf.data(), lf.size(), md, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(md, len) + "'";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Digests of the inline scripts of an HTML file: <script> elements without a src attribute.
std::vector<std::string> inline_digests(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(digest(html.substr(tag_end + 1, close - tag_end - 1)));
    pos = close;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& o, const std::string& name, const std::string& bytes) {
  o << "alignas(16) const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) o << "\n";
    o << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  o << "0};\n";
}

// The PNG files of the icon folder, smallest image first (by the width in the PNG header).
std::vector<std::string> read_icons(const fs::path& folder) {
  std::vector<std::pair<std::uint32_t, std::string>> sized;
  for (auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file() || lower(e.path().extension().string()) != ".png") continue;
    std::string png = read_all(e.path());
    // Signature (8 bytes), then the IHDR chunk: length (4), type (4), width (4, big-endian).
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
      throw std::runtime_error(e.path().string() + " is not a PNG image");
    std::uint32_t width = 0;
    for (int i = 16; i < 20; ++i) width = width << 8 | static_cast<unsigned char>(png[i]);
    sized.emplace_back(width, std::move(png));
  }
  std::sort(sized.begin(), sized.end());
  std::vector<std::string> icons;
  for (auto& [width, png] : sized) icons.push_back(std::move(png));
  return icons;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: tarnell_embed_pages <out.cpp> <policy.txt> <icon folder> <page folder>\n";
    return 2;
  }
  try {
    const fs::path out_path = argv[1];
    const std::string policy = read_all(argv[2]);
    const std::vector<std::string> icons = read_icons(argv[3]);
    const fs::path root = argv[4];

    std::map<std::string, fs::path> files;  // key "/rel/path" -> file
    if (fs::is_directory(root)) {
      for (auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string rel = fs::relative(e.path(), root).generic_string();
        files["/" + rel] = e.path();
      }
    }

    std::ostringstream o;
    o << "// Generated by tarnell_embed_pages from the page folder. Do not edit.\n"
         "#include \"webhost/embedded_pages.hpp\"\n\n"
         "namespace tarnell::webhost {\nnamespace {\n";
    write_bytes(o, "policy_text", policy);
    for (size_t i = 0; i < icons.size(); ++i) write_bytes(o, "icon_" + std::to_string(i), icons[i]);
    std::vector<std::string> script_digests;
    std::map<std::string, std::vector<std::string>> html_digests;
    size_t n = 0;
    for (auto& [key, path] : files) {
      std::string bytes = read_all(path);
      std::string ext = lower(path.extension().string());
      if (ext == ".js" || ext == ".mjs") script_digests.push_back(digest(bytes));
      if (ext == ".html" || ext == ".htm") html_digests[key] = inline_digests(bytes);
      write_bytes(o, "file_" + std::to_string(n++), brotli(bytes));
    }
    std::sort(script_digests.begin(), script_digests.end());
    o << "\n}  // namespace\n\n";
    o << "std::string_view embedded_policy_text() {\n  return {reinterpret_cast<const char*>(policy_text), "
      << policy.size() << "};\n}\n\n";
    o << "std::vector<std::string_view> embedded_window_icons() {\n  return {";
    for (size_t i = 0; i < icons.size(); ++i)
      o << (i ? ", " : "") << "{reinterpret_cast<const char*>(icon_" << i << "), " << icons[i].size() << "}";
    o << "};\n}\n\n";
    o << "PageSet embedded_page_set() {\n  PageSet set;\n";
    n = 0;
    for (auto& [key, path] : files) {
      // The compressed size is recomputed by sizeof minus the terminating 0 added above.
      o << "  set.files.emplace(" << cpp_string(key) << ", std::string(reinterpret_cast<const char*>(file_" << n
        << "), sizeof(file_" << n << ") - 1));\n";
      ++n;
    }
    for (auto& d : script_digests) o << "  set.script_digests.push_back(" << cpp_string(d) << ");\n";
    for (auto& [key, list] : html_digests) {
      o << "  set.inline_script_digests[" << cpp_string(key) << "];\n";
      for (auto& d : list)
        o << "  set.inline_script_digests[" << cpp_string(key) << "].push_back(" << cpp_string(d) << ");\n";
    }
    o << "  return set;\n}\n\n}  // namespace tarnell::webhost\n";

    // Only replace the output when it changed, so that an unchanged page folder rebuilds nothing.
    std::string text = o.str();
    if (!fs::exists(out_path) || read_all(out_path) != text) {
      fs::create_directories(out_path.parent_path());
      std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + out_path.string());
    }
  } catch (const std::exception& e) {
    std::cerr << "tarnell_embed_pages: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
