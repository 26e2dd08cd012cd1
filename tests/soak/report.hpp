// What the soak shows a person: the table (Markdown, so that it goes into
// the docs as it is) and the data files the timeline picture is drawn from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "judgement.hpp"

namespace vellorin::soak {

struct RunDescription {
  std::uint64_t seed = 0;
  std::string command;
  int cycles = 0;
  std::vector<NodeIdle> idleBefore, idleAfter;
  long writes = 0;
};

std::string tableOf(const RunDescription& run, const Evidence& evidence, const Judgement& judgement);

// Writes truth.dat, answers.dat, marks.dat, faults.dat and resources.dat into `directory`.
void writePictureData(const std::string& directory, const Evidence& evidence, const Judgement& judgement);

}  // namespace vellorin::soak
