#pragma once

#include <string>

// One plain sentence that says what the diagnosis of `group` found, for a
// person to read before the check lines: what goes wrong, the most likely
// cause, or that the traffic is delivered. Read from the lines RunDiagnosis
// wrote ("[ok]", "[warn]", "[FAIL]", "[skip]" and the check's name) and its
// verdict. "Every check passed" only when none warned or was skipped.
std::string DiagnosisConclusion(const std::string &group, int verdict, const std::string &lines);
