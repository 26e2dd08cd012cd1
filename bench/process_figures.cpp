// Prints what a process holds, as key=value lines for the driver script:
// its resident memory and the heap and stacks within it (KiB), its threads
// and its open descriptors.
//
//   vellorin-bench-process-figures PID
#include <cstdlib>
#include <exception>
#include <iostream>

#include "measure_common.hpp"
#include "process_watch.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vellorin-bench-process-figures PID\n";
    return 2;
  }
  try {
    const auto figures = vellorin::testing::readProcessFigures(std::atoi(argv[1]));
    bench::emit("rss_kib", figures.residentKb);
    bench::emit("anon_kib", figures.heapKb);
    bench::emit("threads", figures.threads);
    bench::emit("descriptors", figures.descriptors);
  } catch (const std::exception& error) {
    std::cerr << "vellorin-bench-process-figures: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
