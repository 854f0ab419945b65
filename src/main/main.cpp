// larkspire-agent: connects this computer's printers to Larkspire.
#include <chrono>
#include <iostream>
#include <thread>

#include "base/memory.h"
#include "main/cli.h"
#include "main/process_facts.h"

int main(int argc, char** argv) {
  using namespace larkspire::cli;
  larkspire::TuneHeap();
  PrepareConsole();
  // When started by a double-click the console window would close at once, so the message stays up
  // for five seconds and the process ends with status 1.
  if (StartedFromExplorer()) {
    std::cerr
        << "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 1;
  }
  return Execute(Arguments(argc, argv), DefaultActions(), std::cout, std::cerr);
}
