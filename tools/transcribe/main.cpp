// orvane-transcribe: turns dictated speech into text. Stream mode reads raw
// float32 mono PCM from standard input ("--stream [--rate HZ]"); file mode
// transcribes one audio file. Output: JSON lines on standard output.
#include <csignal>
#include <string>
#include <vector>

#include "modes.hpp"
#include "relaunch.hpp"

int main(int argc, char** argv) {
  // A reader that goes away must not kill the tool mid-write: write_line sees
  // the failed write instead.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  transcribe::reexec_with_disclaimed_responsibility(args);

  transcribe::RunLoop main_loop;
  auto platform = transcribe::make_speech_platform(main_loop);
  transcribe::ToolContext context{*platform, main_loop};
  transcribe::run_tool(context, args);
}
