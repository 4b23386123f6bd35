// The demo's game client: prints the command line the launcher gave it, one argument a line,
// and keeps the same text in demo-game.txt in its directory (the launcher has ended by then).
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string text = "Brimvale demo game started\n";
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) != nullptr) text += std::string("  directory: ") + cwd + "\n";
  for (int i = 0; i < argc; ++i) text += "  argv[" + std::to_string(i) + "] = " + argv[i] + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  std::string partial = "demo-game.txt.tmp";
  if (std::FILE* out = std::fopen(partial.c_str(), "w")) {
    std::fputs(text.c_str(), out);
    std::fclose(out);
    std::rename(partial.c_str(), "demo-game.txt");
  }
  return 0;
}
