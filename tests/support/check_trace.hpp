// One check against a real server, recorded as vellorin-check records it,
// so that a test can tell a lapse of the server's own from a fault of the
// code.
#pragma once

#include <gtest/gtest.h>

#include "probe/galera_check.hpp"

namespace vellorin::testing {

// Success when a check answers `expected`. A check that answers otherwise
// only because the server left a value out (every step went through and
// the rows were whole, but only some of the three names came: a lapse the
// server shows now and then under concurrent status reads, for which 503 is
// the right answer) is run again, at most twice, each said on standard
// error; any other answer fails with the check's whole record. (That the
// lapse is the server's, and no reading of ours that drops rows, is what
// load_fault_tests holds: the service's rate of such answers against an
// independent client's.)
// `purpose` is the question asked, as a request's path names it.
::testing::AssertionResult checkAnswers(const ConnectionSettings& settings, CheckResult expected,
                                        Purpose purpose = Purpose::ready);

}  // namespace vellorin::testing
