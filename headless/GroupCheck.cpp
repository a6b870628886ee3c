#include "GroupCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <json/value.h>
#include <json/writer.h>

#include "BindAddress.h"
#include "ExitStatus.h"
#include "JoinGroups.h"
#include "PrintableText.h"
#include "Settings.h"
#include "StrictSettingsLoad.h"

namespace {

// Every text of the output quotes the file, so each is escaped on its way
// out: a hostile line cannot move the terminal's cursor or turn its text
// around, and the JSON document stays valid UTF-8. Escaping twice changes
// nothing, so texts that are escaped already pass through.
Json::Value Shown(const std::string &text)
{
    return PrintableText(text);
}

void PrintLine(FILE *out, const std::string &text)
{
    std::fprintf(out, "%s\n", PrintableText(text).c_str());
}

const char *FamilyName(sa_family_t family)
{
    return family == AF_INET6 ? "IPv6" : "IPv4";
}

// The entry as the join will ask for it; `written` is the address as
// written on a plain line.
std::string Description(const JoinPlan &plan, const PlannedLine &line, const std::string &written)
{
    std::string text = FamilyName(line.family);
    if (line.hasSource)
        text += " source " + line.source.ToString();
    if (line.IsRange())
        text += " groups " + line.group.ToString() + " to " + line.GroupAt(line.count - 1).ToString() + " ("
            + std::to_string(line.count) + " groups)";
    else
        text += " group " + line.group.ToString();
    // The system's reading of old short forms ("239.1.1" is 239.1.0.1) is
    // what the join uses; show it beside what was written.
    if (line.kind == GroupLineKind::Plain && written != line.group.ToString())
        text += " (written \"" + written + "\")";
    if (const std::string_view label = plan.LabelOf(line); !label.empty())
        text += ", label \"" + std::string(label) + "\"";
    return text;
}


// One checked line, as both forms of the output show it.
struct CheckedLine {
    const JoinPlan *plan;
    const PlannedLine *line;
    std::string written;
    std::string reason; // empty when it can be joined
};

Json::Value LineDocument(const CheckedLine &checked)
{
    const PlannedLine &line = *checked.line;
    Json::Value item(Json::objectValue);
    item["number"] = Json::UInt64(line.lineNumber);
    item["text"] = Shown(std::string(checked.plan->TextOf(line)));
    if (!checked.reason.empty()) {
        item["reason"] = Shown(checked.reason);
        return item;
    }
    item["family"] = FamilyName(line.family);
    if (line.hasSource)
        item["source"] = line.source.ToString();
    if (line.IsRange()) {
        Json::Value &range = item["range"];
        range["first"] = line.group.ToString();
        range["last"] = line.GroupAt(line.count - 1).ToString();
        range["size"] = Json::UInt(line.count);
    } else {
        item["group"] = line.group.ToString();
    }
    if (const std::string_view label = checked.plan->LabelOf(line); !label.empty())
        item["label"] = Shown(std::string(label));
    return item;
}

void PrintJson(const Json::Value &document, FILE *out)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    std::fprintf(out, "%s\n", Json::writeString(builder, document).c_str());
}

} // namespace

int CheckSettingsFile(const std::string &fileName, FILE *out, bool json)
{
    Json::Value document(Json::objectValue);
    document["file"] = Shown(fileName);
    Settings settings;
    if (const std::string error = LoadSettingsStrictly(fileName, settings); !error.empty()) {
        if (json) {
            document["valid"] = false;
            document["error"] = Shown(error);
            PrintJson(document, out);
        }
        PrintLine(stderr, error);
        return ExitBadSettings;
    }

    bool valid = true;
    const std::string &bind = settings.multicast.bindAddress;
    struct {
        bool ipv4 = false, all = false;
    } refusedByBind;
    std::string bindRefusal;
    if (bind.empty()) {
        bindRefusal = "it names no interface, so the system refuses every IPv4 group";
        refusedByBind.ipv4 = true;
    } else if (!BindAddress::Parse(bind).valid) {
        bindRefusal = "not an IPv4 address, so nothing can be joined";
        refusedByBind.all = true;
    }
    Json::Value &bindItem = document["bindAddress"];
    bindItem["text"] = Shown(bind);
    if (!bindRefusal.empty()) {
        valid = false;
        bindItem["reason"] = bindRefusal;
    }
    if (!json) {
        if (bind.empty())
            PrintLine(out, "bind address empty: refused: " + bindRefusal);
        else if (!bindRefusal.empty())
            PrintLine(out, "bind address \"" + bind + "\": refused: " + bindRefusal);
        else
            PrintLine(out, "bind address " + bind);
    }

    size_t entries = 0, groups = 0, refused = 0;
    Json::Value &lines = document["lines"] = Json::Value(Json::arrayValue);
    // The join's own plan, so that the check says what the join will do:
    // it holds no skipped line and refuses what the system would refuse.
    const JoinPlan plan = PlanJoin(settings.multicast.groups);
    for (const PlannedLine &line : plan.lines) {
        ++entries;
        CheckedLine checked{&plan, &line,
                            line.kind == GroupLineKind::Plain ? WrittenAddress(plan.TextOf(line)) : std::string(),
                            std::string(plan.ReasonOf(line))};
        if (json)
            lines.append(LineDocument(checked));
        if (!checked.reason.empty()) {
            if (!json)
                PrintLine(out, "line " + std::to_string(line.lineNumber) + ": refused: " + checked.reason);
            ++refused;
            continue;
        }
        if (!json)
            PrintLine(out, "line " + std::to_string(line.lineNumber) + ": " + Description(plan, line, checked.written));
        // The bind address line above already said which of these the
        // system refuses; the count of groups to join leaves them out.
        if (refusedByBind.all || (refusedByBind.ipv4 && line.family == AF_INET))
            continue;
        groups += line.count;
    }
    if (refused > 0)
        valid = false;
    if (json) {
        document["valid"] = valid;
        Json::Value &summary = document["summary"];
        summary["entries"] = Json::UInt64(entries);
        summary["groups"] = Json::UInt64(groups);
        summary["refused"] = Json::UInt64(refused);
        PrintJson(document, out);
    } else {
        std::fprintf(out, "%s: %zu %s, %zu %s to join, %zu refused\n", valid ? "valid" : "invalid", entries,
                     entries == 1 ? "entry" : "entries", groups, groups == 1 ? "group" : "groups", refused);
    }
    return valid ? ExitOk : ExitLinesRefused;
}
