#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vellorin::testing {

// Names a parameterised case after its `name` field.
struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& param) const {
    return param.param.name;
  }
};

}  // namespace vellorin::testing
