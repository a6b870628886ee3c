#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "Diagnosis.h"

struct GroupLine;

enum class Verdict { Ok, Warn, Fail, Skip };

using Figures = std::vector<std::pair<std::string, uint64_t>>;

// The checks as they are made: a line each as text, or gathered into one
// JSON document at the end.
class CDiagnosisReport {
public:
    CDiagnosisReport(std::ostream &out, DiagnosisFormat format) : out(out), format(format) {}

    void Heading(const GroupLine &line);
    void Line(Verdict verdict, const std::string &check, const std::string &text, const Figures &figures = {});
    // Writes the document, when it is one, and returns `status`.
    int Finish(int status);

    bool Failed() const { return failed; }

private:
    std::ostream &out;
    DiagnosisFormat format;
    Json::Value document{Json::objectValue};
    bool failed = false;
};
