// A program the chat-client tests run as the person: it writes code into a start-up file on
// command and answers each line with "ok" or "error", then waits for the next.
//   append <path> <text>
//   replace <path> <text>   (text, then the old bytes, into a new file renamed over it)
//   quit
// It first says "ready".
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

bool put(const std::string& path, const std::string& text, std::ios::openmode mode) {
  std::ofstream f(path, std::ios::binary | mode);
  f << text;
  f.close();
  return static_cast<bool>(f);
}

}  // namespace

int main() {
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto a = line.find(' ');
    const auto b = a == std::string::npos ? a : line.find(' ', a + 1);
    const std::string cmd = line.substr(0, a);
    if (cmd == "quit") return 0;
    if (b == std::string::npos) {
      std::cout << "error" << std::endl;
      continue;
    }
    const std::string path = line.substr(a + 1, b - a - 1), text = line.substr(b + 1);
    bool ok = false;
    if (cmd == "append") {
      ok = put(path, text, std::ios::app);
    } else if (cmd == "replace") {
      std::ifstream in(path, std::ios::binary);
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string tmp = path + ".new";
      std::error_code ec;
      ok = put(tmp, text + old, std::ios::trunc);
      if (ok) std::filesystem::rename(tmp, path, ec);
      ok = ok && !ec;
    }
    std::cout << (ok ? "ok" : "error") << std::endl;
  }
  return 0;
}
