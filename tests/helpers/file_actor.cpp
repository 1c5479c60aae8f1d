// A program the event-log tests run: it acts on files on command and answers each line with
// "ok" or "error", so that the test knows the act is done.
//   read <path> | write <path> | scramble <path> | rename <from> <to> | delete <path> | quit
// It first says "ready <pid>".
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    bool ok = false;
    std::error_code ec;
    if (cmd == "read") {
      std::ifstream f(a, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      ok = f.good() || f.eof();
    } else if (cmd == "write") {
      std::ofstream f(a, std::ios::binary | std::ios::app);
      f << "more\n";
      ok = static_cast<bool>(f);
    } else if (cmd == "scramble") {  // as ransomware leaves a file: noise in place of its bytes
      std::string noise;
      for (unsigned i = 0; i < 4096; ++i) noise += static_cast<char>((i * 2654435761u) >> 13);
      std::ofstream f(a, std::ios::binary | std::ios::trunc);
      f << noise;
      ok = static_cast<bool>(f);
    } else if (cmd == "rename") {
      std::filesystem::rename(a, b, ec);
      ok = !ec;
    } else if (cmd == "delete") {
      ok = std::filesystem::remove(a, ec) && !ec;
    } else if (cmd == "quit") {
      return 0;
    }
    std::cout << (ok ? "ok" : "error") << std::endl;
  }
  return 0;
}
