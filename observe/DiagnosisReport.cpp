/*
 * Turns the verdicts of a diagnosis into output in one of two forms. As text, the heading and the
 * check lines go to the stream as they arrive; as JSON they gather in one document that Finish
 * writes, so nothing comes out before it is called. In both forms a Fail is remembered for
 * Failed().
 */
#include "DiagnosisReport.h"

#include <json/writer.h>

#include "GroupLine.h"
#include "PrintableText.h"

void CDiagnosisReport::Heading(const GroupLine &line)
{
    document["group"] = line.group.ToString();
    document["source"] = line.hasSource ? line.source.ToString() : "";
    // The texts quote the list, a label and the system's names.
    document["label"] = PrintableText(line.label);
    if (format == DiagnosisFormat::Text)
        out << "Checking " << (line.hasSource ? line.source.ToString() + "@" : "") << line.group.ToString()
            << (line.label.empty() ? "" : " (" + PrintableText(line.label) + ")") << "\n";
}

void CDiagnosisReport::Line(Verdict verdict, const std::string &check, const std::string &text, const Figures &figures)
{
    // Both tables are indexed by the value of Verdict, so their order must follow the enum: Fail
    // is 2 and gives "[FAIL]" or "fail".
    static const char *const labels[] = {"[ok]  ", "[warn]", "[FAIL]", "[skip]"};
    static const char *const names[] = {"ok", "warn", "fail", "skip"};
    failed = failed || verdict == Verdict::Fail;
    if (format == DiagnosisFormat::Text) {
        out << labels[static_cast<int>(verdict)] << ' ' << check << ": " << PrintableText(text) << '\n';
        return;
    }
    Json::Value item(Json::objectValue);
    item["name"] = check;
    item["verdict"] = names[static_cast<int>(verdict)];
    item["text"] = PrintableText(text);
    // A check without figures still gets an empty object, so readers find the key in every item.
    Json::Value &numbers = item["figures"] = Json::Value(Json::objectValue);
    for (const auto &[name, value] : figures)
        numbers[name] = Json::UInt64(value);
    document["checks"].append(item);
}

int CDiagnosisReport::Finish(int status)
{
    if (format == DiagnosisFormat::Json) {
        document["exitStatus"] = status;
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "  ";
        out << Json::writeString(builder, document) << "\n";
    }
    return status;
}
